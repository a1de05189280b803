// Route upkeep while the home is shown: the container poll and the move of
// a running container connection.
#include "app/core/api/app_api_client.h"
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/connection/vpn_failure_report.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_steps.h"

#include <algorithm>
#include <variant>

namespace kalo::app {

namespace {

// The container poll runs at most every 30 seconds unless forced. A snapshot waits 60 seconds
// after the last request, or an hour while the account's routes are unavailable.
constexpr std::int64_t kPollSpacingMs = 30'000;
constexpr std::int64_t kSnapshotSpacingMs = 60'000;
constexpr std::int64_t kUnavailableSpacingMs = 3'600'000;

std::optional<QString> platformCode(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type inside an exception_ptr is found out; only a PlatformException
    // yields a code.
    std::rethrow_exception(error);
  } catch (const PlatformException& e) {
    return e.code();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool isRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AutoAccessError&) {
    return true;
  } catch (const TelegramLoginRequired&) {
    return true;
  } catch (...) {
    return false;
  }
}

void warnFailure(const char* what, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning("%s failed: %s", what, e.what());
  } catch (...) {
    qWarning("%s failed with an exception of an unknown type", what);
  }
}

namespace {

// The two connections map the same tags to the same routes, in any order.
bool sameTagMap(std::vector<std::pair<std::string, std::string>> a,
                std::vector<std::pair<std::string, std::string>> b) {
  // The lists are taken by value, so sorting leaves the connections' own order untouched.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The distinct route ids of the connection's tags, in order of first
// appearance.
std::vector<std::string> routesOf(const ContainerConnection& connection) {
  // Tags a, b and c on routes r1, r1 and r2 give r1, r2.
  std::vector<std::string> ids;
  for (const auto& [tag, id] : connection.tags) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

bool carriesRoute(const ContainerConnection& connection, const std::string& routeId) {
  return std::any_of(connection.tags.begin(), connection.tags.end(),
                     [&](const auto& tag) { return tag.second == routeId; });
}

std::exception_ptr refusalError(const ContainerRefusal& refusal) {
  // The visitor makes the exception from the concrete alternative, so the catch clauses in
  // isRefusal see its real type.
  return std::visit([](const auto& denial) { return std::make_exception_ptr(denial); }, refusal);
}

std::chrono::minutes renewalBackoff(int failures) {
  // No failures give 1 minute, three give 8, and four give 16, cut to 15. The inner limit also
  // keeps the shift small when failures pile up; the count must not be negative.
  return std::chrono::minutes(std::min(1 << std::min(failures, 4), 15));
}

// Reads the network, refreshes the snapshot when due, moves the connection if needed and then
// starts a route probe. `force` skips the waiting times, not the conditions on session, status and
// running work.
QCoro::Task<> AutoHomeState::pollContainer(bool force) {
  const std::int64_t now = elapsedMs();
  const std::optional<AuthAuthenticated> signedInAs = session();
  if (!mounted() || closing_ || !containers_ || !signedInAs || !canMaintainRoutes() || polling_ || busy_ ||
      status_ == AutoStatus::connecting) {
    co_return;
  }
  const AuthAuthenticated auth = *signedInAs;
  const std::shared_ptr<RouteContainers> model = containers_;
  if (!force && (now < pollAfter_ || (model->unavailableFor(auth) && now < snapshotAfter_))) co_return;

  QPointer<AutoHomeState> self(this);
  const std::int64_t accountId = auth.account().id;
  try {
    // Set before the first wait, so a poll that fails also waits its 30 seconds.
    pollAfter_ = now + kPollSpacingMs;
    polling_ = true;
    const std::int64_t netBefore = model->networkGeneration();
    std::exception_ptr readFailure;
    try {
      QCoro::Task<> reading = readContainerNetwork(auth);
      co_await std::move(reading);
    } catch (...) {
      // The error is kept and rethrown below, so that polling_ is cleared first. The flag covers
      // just this read; handTraffic holds back its checks and reports meanwhile.
      readFailure = std::current_exception();
    }
    if (!self) co_return;
    polling_ = false;  // on every way out of the read
    if (readFailure) std::rethrow_exception(readFailure);
    if (!mounted() || !canMaintainRoutes()) co_return;

    // A connection from the cached cellular lease ends once the machine is
    // on another kind of network.
    if (leaseGeneration_ && model->transport() && *model->transport() != QLatin1String("cellular") &&
        status_ == AutoStatus::connected) {
      AutoVpn& vpn = providers_.read(autoVpnProvider);
      co_await vpn.stop();
      if (!self) co_return;
      // The lease mark goes only after the stop has returned; if the stop throws, the mark stays
      // and a later poll can try again.
      leaseGeneration_.reset();
      co_return;
    }

    const bool moved = connection_ && connection_->networkGeneration != model->networkGeneration();
    const std::optional<RouteSnapshot>& snapshot = model->snapshot();
    // A network change asks for a snapshot at once. Otherwise a fresh snapshot is not replaced
    // however old the last request is, unless the connection was made for another network.
    const bool due = force || model->networkGeneration() != netBefore ||
                     (now >= snapshotAfter_ && (!snapshot || !snapshot->fresh() || moved));
    if (due) {
      snapshotAfter_ = now + kSnapshotSpacingMs;
      // Generation and network are noted before the wait, so an answer that arrives after a move
      // or a network change is dropped.
      const int generation = generation_;
      const std::int64_t net = model->networkGeneration();
      QCoro::Task<std::optional<ContainerRefusal>> checking = model->getSnapshot(auth, force);
      const std::optional<ContainerRefusal> refusal = co_await std::move(checking);
      if (!self) co_return;
      // Comes before the checks below, so the hour's wait applies even when the answer itself is
      // dropped.
      if (model->unavailableFor(auth)) snapshotAfter_ = now + kUnavailableSpacingMs;
      if (!mounted() || generation_ != generation || !onNetwork(*model, accountId, net)) co_return;
      if (refusal) {
        QCoro::Task<> showing = showFailure(refusalError(*refusal), generation);
        co_await std::move(showing);
        co_return;  // no probe after a refusal
      }
      // Without a connection only a running lease gives the move something to hand over. With a
      // connection on the current network the move returns at once.
      QCoro::Task<> moving = moveContainerConnection(auth, Move{.serviceHandover = leaseGeneration_.has_value()});
      co_await std::move(moving);
    } else if (moved && snapshot && snapshot->fresh()) {
      // The snapshot is fresh but not yet due again, so the move goes ahead on it without another
      // request.
      QCoro::Task<> moving = moveContainerConnection(auth, Move{});
      co_await std::move(moving);
    }
    if (!self) co_return;
  } catch (...) {
    // A poll never fails; the next one starts afresh, without a probe now.
    if (self) warnFailure("The container poll", std::current_exception());
    co_return;
  }
  if (mounted() && foreground_) {
    // Handed to run and not awaited, so the poll ends without waiting for the probe.
    run("The route probe", [this, auth, model] { return probeRoutes(auth, model); });
  }
}

// Replaces the running connection while the VPN stays connected. The outcome is a new container
// connection, the plain profile from access(), or the old connection kept. A plain move needs a
// changed network; `renew` moves on the same network too.
QCoro::Task<> AutoHomeState::moveContainerConnection(AuthAuthenticated auth, Move move) {
  const std::shared_ptr<RouteContainers> model = containers_;
  if (!model || !(connection_ || move.serviceHandover) || status_ != AutoStatus::connected || busy_) co_return;
  const std::optional<ContainerConnection> old = connection_;
  if (!move.renew && old && old->networkGeneration == model->networkGeneration()) co_return;

  QPointer<AutoHomeState> self(this);
  const std::int64_t accountId = auth.account().id;
  std::optional<ContainerRefusal> refusal;
  // A renewal needs the service's current answer, while the caller with a required route has just
  // fetched it. A refusal is only kept here and thrown inside the try below, so it takes the same
  // path as other failures.
  if (move.renew && !move.requiredRoute) {
    QCoro::Task<std::optional<ContainerRefusal>> checking = model->getSnapshot(auth, true);
    refusal = co_await std::move(checking);
    if (!self) co_return;
  }
  // The wait may have let another operation replace the connection. If there was none before,
  // there must be none now.
  const bool stillOld = old ? connection_ && sameConnection(*connection_, *old) : !connection_;
  if (!mounted() || busy_ || !stillOld || status_ != AutoStatus::connected ||
      !(model->snapshot() || model->transport())) {
    co_return;
  }

  const std::optional<ContainerRoute> sel = old ? old->selected : std::nullopt;
  // The manual route is carried over through selectionForHandover. After it failed there is no
  // target, so the request names no route.
  const std::optional<ContainerRoute> target =
      move.failedManual || !old || !sel ? std::nullopt : model->selectionForHandover(*old);
  // Raising the generation makes operations that noted the old number drop their results, and
  // busy_ keeps polls and probes from starting. No wait lies between the check above and this
  // point, so nothing can slip in.
  const int generation = ++generation_;
  const std::int64_t net = model->networkGeneration();
  busy_ = true;
  emit changed();
  const auto current = [&] {
    return self && self->mounted() && self->generation_ == generation && onNetwork(*model, accountId, net);
  };

  std::exception_ptr failure;
  try {
    if (refusal) std::rethrow_exception(refusalError(*refusal));
    const std::optional<RouteSnapshot>& snapshot = model->snapshot();
    bool alternative = false;
    if (snapshot) {
      // Without a manual route any confirmed route counts; with one, it must be a different route.
      for (const ContainerRoute& route : snapshot->confirmedRoutes())
        alternative |= !sel || route.routeId != sel->routeId;
    }
    std::optional<std::vector<std::string>> keep;
    // Only a plain renewal on the same network passes its present routes on. A failed, required or
    // manual route, or a new network, leaves `keep` empty.
    if (move.renew && !move.failedManual && !move.requiredRoute && !sel && old && old->networkGeneration == net &&
        status_ == AutoStatus::connected) {
      keep = routesOf(*old);
    }
    std::optional<ContainerConnection> made;
    // A failed manual route with no confirmed alternative skips the request, and the profile from
    // access() takes over below.
    if (snapshot && (!move.failedManual || alternative)) {
      QCoro::Task<std::optional<ContainerConnection>> connecting = model->connect(
          auth, ConnectRequest{.directProviderCheck = move.directProviderCheck, .keep = keep, .selected = target});
      made = co_await std::move(connecting);
    }
    const bool handedOver = !move.requiredRoute || (made && carriesRoute(*made, *move.requiredRoute));
    // After a manual failure the new connection must hold at least one other route; otherwise it
    // would lead straight back to the failed one.
    const bool leavesManual =
        !move.failedManual || (made && std::any_of(made->tags.begin(), made->tags.end(), [&](const auto& tag) {
                                 return !sel || tag.second != sel->routeId;
                               }));
    if (!current() || !handedOver) {
      // The move ends here.
    } else if (made && leavesManual) {
      QCoro::Task<> rereading = readContainerNetwork(auth);
      co_await std::move(rereading);
      if (current()) {
        AutoVpn& vpn = providers_.read(autoVpnProvider);
        QCoro::Task<bool> starting =
            startWithHistory(vpn, made->profile, auth, made, true, !(move.renew && renewFailures_ > 0));
        // A profile the controller did not take (another start waits for
        // its reply) leaves the running connection on show.
        const bool taken = co_await std::move(starting);
        if (taken && current()) {
          // A successful renewal ends the run of failures, so the next failure starts again at 1
          // minute. Other moves leave the count alone.
          if (move.renew) renewFailures_ = 0;
          const std::int64_t nowS = clock_.nowMs() / 1000;
          // Network, container and tag map must match, and the profile must be equal or count as
          // the same runtime. Then the tracking in progress still fits; otherwise
          // useContainerProfile takes over.
          const bool sameRuntime = old && old->networkGeneration == net && old->containerId == made->containerId &&
                                   sameTagMap(old->tags, made->tags) &&
                                   (old->profile.profile() == made->profile.profile() ||
                                    made->profile.sameRuntime(&old->profile, nowS, nowS));
          if (sameRuntime) {
            // The traffic view, its confirmation and the engine report go on.
            connection_ = made;
            profile_ = made->profile;
          } else {
            useContainerProfile(*made);
            // The notice is for a manual route that could not be carried over, and only in the
            // foreground.
            if (sel && !target && foreground_) notifyAutoFallback();
          }
          schedule(made->profile);
        }
      }
    } else if (move.serviceHandover) {
      // A handover without a connection keeps the running one.
    } else if (move.renew && !move.failedManual && !sel && old && !made && !model->unavailableFor(auth)) {
      // Reads the count before raising it, so the first failure waits 1 minute and the second 2.
      // The running connection stays.
      const int failures = renewFailures_++;
      after(renewalBackoff(failures));
    } else {
      AutoProfile profile = co_await access();
      if (current()) {
        AutoVpn& vpn = providers_.read(autoVpnProvider);
        QCoro::Task<bool> starting = vpn.start(profile, true);
        const bool taken = co_await std::move(starting);
        // State tied to the container connection is dropped only once the controller has taken the
        // new profile, so a start not taken leaves the present view intact.
        if (taken && current()) {
          closeEngineTelemetry();
          clearTraffic();
          connection_.reset();
          containerTraffic_.reset();
          directory_ = profile.meta();
          profile_ = profile;
          schedule(profile);
          if (sel && foreground_) notifyAutoFallback();
        }
      }
    }
  } catch (...) {
    // C++ does not allow a wait inside a catch block, so the error is stored and handled after it.
    failure = std::current_exception();
  }
  if (!self) co_return;

  std::exception_ptr showFailed;
  // A newer generation means another operation has taken over, and this failure is no longer
  // shown.
  if (failure && mounted() && generation_ == generation) {
    if (move.renew && !move.failedManual && !move.requiredRoute && status_ == AutoStatus::connected &&
        !isRefusal(failure)) {
      // A renewal that failed stays quiet and tries again later; only the
      // first controller failure of a run is reported.
      const int failures = renewFailures_++;
      if (const std::optional<QString> code = platformCode(failure); code && failures == 0) {
        ApiClient* client = &providers_.read(appApiClientProvider);
        run("The failure report", [client, code = *code] { return reportVpnFailure(*client, code); });
      }
      after(renewalBackoff(failures));
    } else {
      try {
        QCoro::Task<> showing = showFailure(failure, generation);
        co_await std::move(showing);
      } catch (...) {
        // Held back until busy_ is cleared; thrown at once, it would leave the home busy.
        showFailed = std::current_exception();
      }
      if (!self) co_return;
    }
  }
  // If the generation has moved on, busy_ belongs to the newer operation and must stay as it is.
  if (mounted() && generation_ == generation) {
    busy_ = false;
    emit changed();
    co_await readStatus();
  }
  // Uses only a local, since the home may be gone after the status read.
  if (showFailed) std::rethrow_exception(showFailed);
}

}  // namespace kalo::app
