// Route probing and the manual route's health check: one route at a time
// through the proxy core's probe process, reported to the service.
#include "app/core/i18n/country_names.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_steps.h"
#include "app/features/android_auto/quality/quality_io.h"

#include <algorithm>

namespace kalo::app {

namespace {

// Counted from the start of a probe, so one that fails early also holds back the next for a
// minute.
constexpr std::int64_t kProbeSpacingMs = 60'000;
constexpr std::int64_t kProbePassBytes = 32'768;

// The first row of `tag` whose "ok" is a boolean.
const Json* resultRow(const std::vector<Json>& rows, const std::string& tag) {
  // The result points into `rows`, so the caller must keep the vector alive while reading it.
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const auto named = row.find("tag");
    const auto ok = row.find("ok");
    if (named != row.end() && named->is_string() && named->get<std::string>() == tag && ok != row.end() &&
        ok->is_boolean()) {
      return &row;
    }
  }
  return nullptr;
}

// A pass carried exactly the probe's 32768 bytes.
bool probePassed(const Json& row) {
  const auto bytes = row.find("bytes");
  // The count must match exactly and be a JSON integer: 32767 fails, and so does 32768.0.
  return row.value("ok", false) == true && bytes != row.end() && bytes->is_number_integer() &&
         bytes->get<std::int64_t>() == kProbePassBytes;
}

std::optional<std::int64_t> probeLatency(const Json& row) {
  const auto ms = row.find("ms");
  if (ms == row.end() || !ms->is_number_integer()) return std::nullopt;
  return ms->get<std::int64_t>();
}

std::optional<std::string> probeCountry(const Json& row) {
  const auto country = row.find("country");
  if (country == row.end() || !country->is_string()) return std::nullopt;
  // A code that normalizeCountryCode turns down is left out of the report instead of being sent as
  // it came.
  const std::optional<QString> code = normalizeCountryCode(QString::fromStdString(country->get<std::string>()));
  return code ? std::optional<std::string>(code->toStdString()) : std::nullopt;
}

}  // namespace

// Decides whether a probe may run now, picks one route and leaves the work to probeRoute. The
// checks and the setting of probing_ have no wait between them, so two calls cannot both get past.
QCoro::Task<> AutoHomeState::probeRoutes(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model) {
  const std::optional<RouteSnapshot>& snapshot = model->snapshot();
  const std::vector<std::string> list = snapshot ? snapshot->probeRoutes() : std::vector<std::string>();
  const std::int64_t now = elapsedMs();
  const std::optional<AutoStatus> status0 = status_;
  if (!mounted() || !canMaintainRoutes() ||
      !(status0 == AutoStatus::connected || status0 == AutoStatus::disconnected) || busy_ || closing_ || probing_ ||
      list.empty() || now < probeAfter_) {
    co_return;
  }
  probing_ = true;
  probeAfter_ = now + kProbeSpacingMs;
  // The route after the cursor; from the head when the cursor is gone.
  const auto cursor = probeCursor_ ? std::find(list.begin(), list.end(), *probeCursor_) : list.end();
  // With three routes and the cursor on the last, (2 + 1) % 3 gives 0, the head again. The list is
  // not empty here, so the remainder is defined.
  const std::size_t next = cursor == list.end() ? 0 : (cursor - list.begin() + 1) % list.size();
  // Records the state the probe starts from; probeUsable compares it with the live state after the
  // waits.
  const ProbeRun run{.auth = auth,
                     .model = model,
                     .status = *status0,
                     .generation = generation_,
                     .network = model->networkGeneration(),
                     .route = list[next],
                     .wasConfirmed = snapshot->confirmedGenerationOf(list[next]).has_value()};
  QPointer<AutoHomeState> self(this);
  try {
    // Exceptions end in a warning, so the cleanup below runs however the probe ends.
    QCoro::Task<> probing = probeRoute(run);
    co_await std::move(probing);
  } catch (...) {
    if (self) warnFailure("The route probe", std::current_exception());
  }
  // The home may be destroyed during a wait, so no member can be touched before this check.
  if (!self) co_return;
  probeIo_.reset();
  probing_ = false;
}

// False once anything the probe relied on has changed: the account, the network, the status or the
// generation that a move raises. The probe is then dropped without a report.
bool AutoHomeState::probeUsable(const ProbeRun& run) const {
  return mounted() && canMaintainRoutes() && !busy_ && !closing_ && generation_ == run.generation &&
         status_ == run.status && onNetwork(*run.model, run.auth.account().id, run.network);
}

// Goes from a network read to a reserved probe, a one-route connection, the test itself, the
// report and, for a route newly confirmed, a move onto it. The run is taken by value because it
// must outlive the waits.
QCoro::Task<> AutoHomeState::probeRoute(ProbeRun run) {
  QPointer<AutoHomeState> self(this);
  // Tests `self` first, since probeUsable reads members of a home that may be gone.
  const auto usable = [&] { return self && self->probeUsable(run); };
  RouteContainers& model = *run.model;
  QCoro::Task<> reading = readContainerNetwork(run.auth);
  co_await std::move(reading);
  if (!usable()) co_return;
  // The reservation comes before the connection is requested; when it is refused, the cursor has
  // not moved and the same route is next in turn.
  QCoro::Task<bool> reserving = model.reserveCellularProbe(run.network, foreground_, run.auth);
  if (!co_await std::move(reserving) || !usable()) co_return;
  QCoro::Task<std::optional<ContainerConnection>> connecting =
      model.connect(run.auth, ConnectRequest{.probe = run.route});
  const std::optional<ContainerConnection> probe = co_await std::move(connecting);
  // The result is looked up by tag, so the connection must hold exactly one for the outcome to
  // belong to this route.
  if (!usable() || !probe || probe->tags.size() != 1) co_return;
  const std::string tag = probe->tags.front().first;
  // From here on an interrupted or unaccepted probe counts as this route's turn. The earlier exits
  // leave the cursor alone, so the route is tried again.
  probeCursor_ = run.route;

  probeIo_ = makeProbeIo_();
  const std::shared_ptr<QualityIo> io = probeIo_;  // kept while it probes, should the slot be cleared
  QCoro::Task<std::vector<Json>> probing =
      io->probeCandidate(probe->profile.profile(), tag, run.status == AutoStatus::connected);
  const std::vector<Json> rows = co_await std::move(probing);
  if (!usable()) co_return;
  const Json* row = resultRow(rows, tag);
  // No usable row means the test gave no verdict, so nothing is reported.
  if (!row) co_return;
  const bool passed = probePassed(*row);
  // A failed test is reported too, with probePassed false.
  const ConfirmReport report{
      .routeId = run.route, .latencyMs = probeLatency(*row), .probeCountry = probeCountry(*row), .probePassed = passed};
  // The network may have changed while the test ran. Reading it again lets usable() catch that
  // before the result is credited to the wrong network.
  QCoro::Task<> rereading = readContainerNetwork(run.auth);
  co_await std::move(rereading);
  if (!usable()) co_return;

  QCoro::Task<bool> confirming = model.confirm(run.auth, *probe, report);
  const bool accepted = co_await std::move(confirming);
  if (!accepted || !usable()) co_return;  // the cursor stays: the next probe takes the route after it
  // Once a report is accepted, the next probe starts from the head of the list, which the
  // refreshed snapshot below may have changed.
  probeCursor_.reset();
  QCoro::Task<std::optional<ContainerRefusal>> checking = model.getSnapshot(run.auth, true);
  co_await std::move(checking);
  if (!self) co_return;

  // A newly confirmed route takes over a connection that has none, unless
  // the user picked its route.
  const std::optional<ContainerConnection> current = connection_;
  // Taken after the refresh, so `confirmed` judges by the service's latest answer and not by the
  // snapshot the route was picked from.
  const std::optional<RouteSnapshot>& fresh = model.snapshot();
  const auto confirmed = [&](const std::string& route) {
    return fresh && fresh->confirmedGenerationOf(route).has_value();
  };
  const bool hasConfirmed = current && std::any_of(current->tags.begin(), current->tags.end(),
                                                   [&](const auto& t) { return confirmed(t.second); });
  // A route that was already confirmed before the probe is no news and moves nothing. A connection
  // that already carries a confirmed route stays where it is.
  if (!passed || run.wasConfirmed || !usable() || run.status != AutoStatus::connected || hasConfirmed ||
      (current && current->selected)) {
    co_return;
  }
  // Passing the test is not enough: the fresh snapshot must confirm the route as well.
  if ((current && carriesRoute(*current, run.route)) || !confirmed(run.route)) co_return;
  // With a required route the move skips its own snapshot request, as one has just been made, and
  // gives up if the new connection lacks that route.
  QCoro::Task<> moving =
      moveContainerConnection(run.auth, Move{.renew = true, .serviceHandover = true, .requiredRoute = run.route});
  co_await std::move(moving);
}

// Shares probing_ and probeIo_ with probeRoutes, so a health check and a route probe do not
// overlap. The flag is set here without being tested: handTraffic tests it before calling.
QCoro::Task<> AutoHomeState::checkManualHealth(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model,
                                               ContainerConnection connection) {
  if (!connection.selected) co_return;
  probing_ = true;
  QPointer<AutoHomeState> self(this);
  try {
    QCoro::Task<> checking = checkRoute(auth, model, std::move(connection), generation_);
    co_await std::move(checking);
  } catch (...) {
    if (self) warnFailure("The route's health check", std::current_exception());
  }
  if (!self) co_return;
  probeIo_.reset();
  probing_ = false;
}

QCoro::Task<> AutoHomeState::checkRoute(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model,
                                        ContainerConnection connection, int generation) {
  QPointer<AutoHomeState> self(this);
  // Holds while the checked connection is still the running one. A failure found for a connection
  // since replaced must neither be reported nor cause a move.
  const auto current = [&] {
    return self && self->mounted() && self->canMaintainRoutes() && self->generation_ == generation && !self->busy_ &&
           !self->closing_ && self->connection_ && sameConnection(*self->connection_, connection) &&
           onNetwork(*model, auth.account().id, connection.networkGeneration);
  };
  const std::string routeId = connection.selected->routeId;
  QCoro::Task<> reading = readContainerNetwork(auth);
  co_await std::move(reading);
  if (!current()) co_return;
  QCoro::Task<bool> reserving = model->reserveCellularProbe(connection.networkGeneration, canMaintainRoutes(), auth);
  if (!co_await std::move(reserving) || !current() || connection.tags.size() != 1) co_return;

  const std::string tag = connection.tags.front().first;
  probeIo_ = makeProbeIo_();
  const std::shared_ptr<QualityIo> io = probeIo_;
  QCoro::Task<std::vector<Json>> probing = io->probeCandidate(connection.profile.profile(), tag, true);
  const std::vector<Json> rows = co_await std::move(probing);
  // Only the home's existence is checked here; current() waits for the network to be read again,
  // so that it compares the latest generation.
  if (!self) co_return;
  QCoro::Task<> rereading = readContainerNetwork(auth);
  co_await std::move(rereading);
  if (!current()) co_return;
  const Json* row = resultRow(rows, tag);
  // A test that could not run does not count.
  if (!row || !containerTraffic_ || !containerTraffic_->failedHealthCheck(row->at("ok").get<bool>())) co_return;

  if (!connection.failureReceipt) {
    // Without a receipt the failure goes on a fresh manual connection of
    // the route, which is never started.
    QCoro::Task<std::optional<ContainerRefusal>> snapshotting = model->getSnapshot(auth);
    co_await std::move(snapshotting);
    if (!current()) co_return;
    QCoro::Task<std::optional<ContainerConnection>> connecting =
        model->connect(auth, ConnectRequest{.selected = connection.selected});
    const std::optional<ContainerConnection> fresh = co_await std::move(connecting);
    if (!current()) co_return;
    // Without a fresh connection the report is skipped, yet the move below still takes the user
    // off the route.
    if (fresh) {
      QCoro::Task<bool> confirming =
          model->confirm(auth, *fresh, ConfirmReport{.routeId = routeId, .routeFailed = true});
      co_await std::move(confirming);
    }
  } else {
    QCoro::Task<bool> confirming =
        model->confirm(auth, connection, ConfirmReport{.routeId = routeId, .routeFailed = true});
    co_await std::move(confirming);
  }
  if (!current()) co_return;
  // Neither confirm's answer is looked at: the route failed here, so the move goes ahead even if
  // the report was not accepted.
  QCoro::Task<> moving = moveContainerConnection(auth, Move{.renew = true, .failedManual = true});
  co_await std::move(moving);
}

}  // namespace kalo::app
