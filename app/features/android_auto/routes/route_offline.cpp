// The offline lease of route containers: when a lease may be used, the
// record of the lease connection that was started, and the attempt history
// made from the engine's route events while it runs.
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "app/features/android_auto/routes/route_containers.h"

#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <array>
#include <set>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcOfflineLease, "kalo.routes.lease")

constexpr std::array<std::string_view, 3> kRecordedPhases{"route_selected", "first_data", "route_switched"};

// Completed with the history prefix: the lease connection that was started.
constexpr char kActiveLeaseKeyPrefix[] = "brio_active_lease_";

// An unknown transport compares unequal, so a true result also means that transport_ may be
// dereferenced.
bool isCellular(const std::optional<QString>& transport) { return transport == QStringLiteral("cellular"); }

bool isRouteId(const std::string& text) {
  return text.size() == 24 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rounds down for a positive divisor, where plain division rounds towards zero: -1500 by 1000
// gives -1 with remainder -500, hence -2.
std::int64_t floorDiv(std::int64_t n, std::int64_t d) { return n / d - (n % d < 0 ? 1 : 0); }

// Clears the busy mark at every end of a run, unless the model has gone.
struct BusyMark {
  bool& busy;
  std::weak_ptr<int> life;
  ~BusyMark() {
    // The flag is a member of the model, so the reference dangles once the model is gone; life has
    // to be checked before the write.
    if (!life.expired()) busy = false;
  }
};

}  // namespace

std::string RouteContainers::activeKey(const std::string& prefix) { return kActiveLeaseKeyPrefix + prefix; }

// Gives a lease profile only on a cellular transport, for the current account, and after the
// server was found unavailable or the caller met a network error. The network generation is taken
// before the read and compared after it, because account or network may change while the coroutine
// is suspended; a profile read for the earlier state is then dropped.
QCoro::Task<std::optional<AutoProfile>> RouteContainers::offline(AuthAuthenticated auth, bool afterNetworkError) {
  if (!serverUnavailable_ && !afterNetworkError) co_return std::nullopt;
  if (!isCellular(transport_) || disposed_ || accountId_ != auth.account().id) co_return std::nullopt;
  const std::weak_ptr<int> life = life_;
  const std::int64_t generation = networkGeneration_;
  QCoro::Task<std::optional<AutoProfile>> reading = MobileLease::read(auth, *transport_, networkCountry_);
  std::optional<AutoProfile> profile = co_await std::move(reading);
  if (life.expired() || stale(auth, generation)) co_return std::nullopt;
  co_return profile;
}

// Replaces the active lease with one for this attempt, keeping from the profile just what
// offlineEvents() later compares or looks up: the revision, the expiry, the network and the route
// id behind each tag. Without a kaloRoutes object nothing changes and the previous record stays.
void RouteContainers::rememberOffline(const AuthAuthenticated& auth, const std::string& attemptId,
                                      const AutoProfile& profile) {
  const std::optional<std::string> prefix = historyPrefix(auth);
  if (!prefix || attemptId.empty()) return;
  const std::optional<Json> decoded = decodeKeepingNumbers(profile.profile());
  const Json* meta = decoded ? member(*decoded, "meta") : nullptr;
  const Json* routes = meta != nullptr ? member(*meta, "kaloRoutes") : nullptr;
  // A profile without a revision still replaces the record; no statistics
  // can match it, so it records no events.
  const std::optional<std::string>& revision = profile.meta().revision;
  if (routes == nullptr || !routes->is_object()) return;

  Json tags = Json::object();
  for (const auto& [tag, value] : routes->items()) {
    if (const Json* routeId = value.is_object() ? member(value, "routeId") : nullptr; routeId != nullptr) {
      tags[tag] = *routeId;
    }
  }
  Json record = Json::object();
  record["attempt"] = attemptId;
  record["revision"] = revision && !revision->empty() ? Json(*revision) : Json(nullptr);
  record["until"] = profile.expiresAt() ? Json(*profile.expiresAt()) : Json(nullptr);
  record["network"] = networkKey_ ? Json(*networkKey_) : Json(nullptr);
  record["transport"] = transport_ ? Json(transport_->toStdString()) : Json(nullptr);
  record["tags"] = std::move(tags);
  // Recording starts above this number, so the first event taken has a seq of at least 1. No
  // "engine" is set yet; offlineEvents() adds it once events have been noted.
  record["seq"] = 0;

  // Memory is set before the store, so events can still be recorded in this run when the write
  // fails.
  activePrefix_ = *prefix;
  activeLease_ = record;
  if (Preferences* preferences = store();
      preferences == nullptr || !preferences->set(activeKey(*prefix), encodeJson(record))) {
    qCInfo(lcOfflineLease) << "the lease connection is remembered in memory only";
  }
}

std::optional<Json> RouteContainers::storedLease(const std::string& prefix) {
  Preferences* preferences = store();
  const std::optional<std::string> text = preferences ? preferences->getString(activeKey(prefix)) : std::nullopt;
  // Its tags are copied from a profile, whose numbers may be of any size.
  std::optional<Json> record = text ? decodeKeepingNumbers(*text) : std::nullopt;
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

// Tells whether the lease in memory is still the one the record was copied from, since
// rememberOffline() may replace it during a suspension. The record must hold "attempt" and
// "until", as both are dereferenced unchecked; offlineEvents() has read them by then.
bool RouteContainers::stillActive(const std::string& prefix, const Json& record) const {
  return activePrefix_ == prefix && activeLease_ && member(*activeLease_, "attempt") != nullptr &&
         *member(*activeLease_, "attempt") == *member(record, "attempt") && member(*activeLease_, "until") != nullptr &&
         *member(*activeLease_, "until") == *member(record, "until");
}

// Turns new route events of the engine into attempt notes. The lease has to be unexpired and agree
// with the statistics on revision, and with the present state on network and transport; otherwise
// the call ends without noting anything. A call that arrives while another is suspended returns at
// once, so two runs never work from the same seq.
QCoro::Task<> RouteContainers::offlineEvents(AuthAuthenticated auth, std::optional<std::string> attemptId,
                                             std::optional<Json> stats) {
  const std::optional<std::string> prefix = historyPrefix(auth);
  const std::optional<std::string> epoch = stats ? textMember(*stats, "epoch") : std::nullopt;
  const Json* events = stats ? member(*stats, "routeEvents") : nullptr;
  if (!prefix || !epoch || events == nullptr || !events->is_array() || events->empty() || offlineBusy_) co_return;
  offlineBusy_ = true;
  const BusyMark mark{offlineBusy_, life_};
  const std::weak_ptr<int> life = life_;
  try {
    // A changed account or device identity loads its own stored lease. The prefix is remembered
    // even when none is found, so later calls do not read the store again.
    if (prefix != activePrefix_) {
      activePrefix_ = *prefix;
      activeLease_ = storedLease(*prefix);
    }
    if (!activeLease_) co_return;
    const std::optional<std::int64_t> until = integerMember(*activeLease_, "until");
    if (!until) co_return;
    // The expiry second itself no longer counts: with "until" 1000, the lease ends at 1,000,000
    // ms.
    if (*until <= floorDiv(AppClock::instance().nowMs(), 1000)) {
      activeLease_.reset();
      if (Preferences* preferences = store()) preferences->remove(activeKey(*prefix));
      co_return;
    }

    // A copy, because activeLease_ can be replaced while a note is awaited and the tags pointer
    // below must stay valid.
    const Json record = *activeLease_;
    const std::optional<std::string> revision = textMember(record, "revision");
    if (!revision || revision->empty() || textMember(*stats, "routeRevision") != *revision) co_return;
    if (!networkKey_ || textMember(record, "network") != *networkKey_) co_return;
    if (!isCellular(transport_) || textMember(record, "transport") != transport_->toStdString()) co_return;
    const std::optional<std::string> attempt = textMember(record, "attempt");
    // The attempt id serves as the namespace of the event ids, so one that does not parse as a
    // UUID ends the run.
    const QUuid space(attempt ? QString::fromStdString(*attempt) : QString());
    if (!attempt || space.isNull()) co_return;
    // Before anything was recorded, the caller's attempt id must tie the statistics to this lease.
    // Afterwards the stored epoch does, and the caller's id is no longer consulted; another epoch
    // is refused because seq is only compared within one.
    if (const Json* engine = member(record, "engine"); engine == nullptr) {
      if (attemptId != *attempt) co_return;
    } else if (!engine->is_string() || engine->get<std::string>() != *epoch) {
      co_return;
    }
    const std::optional<std::int64_t> s0 = integerMember(record, "seq");
    const Json* tags = member(record, "tags");
    if (!s0) co_return;

    // The highest recorded number, not the last: events that come out of
    // order are then not recorded again at the next read.
    std::int64_t highest = *s0;
    std::set<std::int64_t> recorded;
    for (const Json& event : *events) {
      if (!event.is_object()) continue;
      const std::optional<std::string> phase = textMember(event, "phase");
      const std::optional<std::int64_t> seq = integerMember(event, "seq");
      const std::optional<std::int64_t> at = integerMember(event, "at");
      const std::optional<std::string> tag = textMember(event, "tag");
      const std::optional<std::string> route = tag && tags != nullptr ? textMember(*tags, *tag) : std::nullopt;
      // Both checks on seq are needed: with a stored 4 and events 6, 5, 6, the first two are
      // noted, the second 6 is skipped and the highest becomes 6.
      if (!seq || *seq <= *s0 || recorded.contains(*seq) || !at || !route || !isRouteId(*route) || !phase ||
          std::find(kRecordedPhases.begin(), kRecordedPhases.end(), *phase) == kRecordedPhases.end()) {
        continue;
      }
      AttemptNote extra;
      extra.route = *route;
      extra.measuredAt = floorDiv(*at, 1000);
      // Derived from attempt, epoch and seq, so an event noted again after its progress was lost
      // carries the same id.
      extra.eventId = QUuid::createUuidV5(space, QString::fromStdString(*epoch + "/" + std::to_string(*seq)))
                          .toString(QUuid::WithoutBraces)
                          .toStdString();
      QCoro::Task<> noting = note(auth, *attempt, *phase, std::move(extra));
      co_await std::move(noting);
      if (life.expired()) co_return;
      recorded.insert(*seq);
      highest = std::max(highest, *seq);
      // Advanced after each note, so that a failure at a later event does not make this run's
      // earlier ones count as new.
      if (stillActive(*prefix, record)) (*activeLease_)["seq"] = highest;
    }
    if (highest == *s0 || !stillActive(*prefix, record)) co_return;
    (*activeLease_)["seq"] = highest;
    (*activeLease_)["engine"] = *epoch;
    if (Preferences* preferences = store()) preferences->set(activeKey(*prefix), encodeJson(*activeLease_));
  } catch (const std::exception& error) {
    qCInfo(lcOfflineLease) << "the lease connection's events were not recorded:" << error.what();
  }
}

}  // namespace kalo::app
