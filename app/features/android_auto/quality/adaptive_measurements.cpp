/*
 * Runs background measurement passes, each within a daily allowance, and turns their results into
 * a per-network history from which a route can be preferred. A tick loads the stored state once,
 * checks the link and, when one is due, runs a pass: fetch the catalog, choose routes and nodes,
 * book the cost, save, measure, submit, then fold accepted probe results into the history. The
 * passes and the search for a preferred route share that state and the cached link and network.
 * Work suspended at an await may resume after the object is gone or its generation has moved on,
 * so the life marker is checked before members are touched, and the generation and token before
 * results are used.
 */
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include "app/core/api/app_api_client.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcMeasurements, "kalo.quality.scheduler")

constexpr std::int64_t kMeteredSurveys = 1;
constexpr std::int64_t kUnmeteredSurveys = 2;
// Tolerance at both ends of the probe window, for a row whose `sampledAt` lies slightly outside
// the times read here.
constexpr std::int64_t kSampleSlackMs = 2'000;
// Bounds `ms` and `transferMs` separately, so their sum in a history score is at most 30,000.
constexpr std::int64_t kMaxRowMs = 15'000;
constexpr std::int64_t kMaxRowBytes = 32'769;

// Wall-clock time since the epoch, which may jump when the clock is set; pass() allows for that
// when it reads a stored `last`.
std::int64_t now() { return AppClock::instance().nowMs(); }

// The state holds something the scheduler cannot use. The load repairs
// what it reads, so this marks a state the scheduler itself spoilt.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored integer `key` of `object`; `fallback` when absent. A value of
// another type or outside min..max is a StateError.
std::int64_t storedInteger(const Json& object, const char* key, std::int64_t fallback, std::int64_t min,
                           std::int64_t max) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  const std::optional<std::int64_t> n = exactInteger(*value);
  if (!n || *n < min || *n > max) throw StateError(std::string("the stored ") + key + " is not usable");
  return *n;
}
// Absent reads as 0: a record without `last` is due at once, and one without `seen` is normally
// among the first that networkRecord() evicts.
std::int64_t storedNumber(const Json& object, const char* key) {
  return storedInteger(object, key, 0, -AdaptiveMeasurements::kMaxStoredNumber, AdaptiveMeasurements::kMaxStoredNumber);
}

// The reason a stored network record cannot be used, or none when it can:
// its numbers are integers within the stored range, its history an object.
std::optional<std::string> unusableRecord(const Json& record) {
  if (!record.is_object()) return "it is no object";
  for (const char* key : {"cursor", "paidCursor", "last", "seen"}) {
    const Json* value = member(record, key);
    if (value == nullptr) continue;
    const std::optional<std::int64_t> n = exactInteger(*value);
    if (!n || *n < -AdaptiveMeasurements::kMaxStoredNumber || *n > AdaptiveMeasurements::kMaxStoredNumber) {
      return std::string("its ") + key + " is not usable";
    }
  }
  const Json* history = member(record, "history");
  if (history != nullptr && !history->is_object()) return "its history is no object";
  return std::nullopt;
}

// Makes a loaded state usable: a network record that holds a value the
// scheduler cannot use counts as absent (the other records stay), so do
// networks that are no object and a counter that is no integer; counters
// are held within 0..kMaxStoredNumber. True when anything changed.
bool repairState(Json& state) {
  bool changed = false;
  for (const char* counter : {"mobile", "fixed"}) {
    const Json* value = member(state, counter);
    if (value == nullptr) continue;
    const std::optional<std::int64_t> n = exactInteger(*value);
    if (!n) {
      qCWarning(lcMeasurements) << "the stored counter" << counter << "is no integer and counts as absent";
      state.erase(counter);
      changed = true;
    } else if (*n < 0 || *n > AdaptiveMeasurements::kMaxStoredNumber) {
      state[counter] = std::clamp<std::int64_t>(*n, 0, AdaptiveMeasurements::kMaxStoredNumber);
      changed = true;
    }
  }
  // Looked up after the counter loop, because that loop may erase entries from the object this
  // pointer refers into.
  const Json* networks = member(state, "networks");
  if (networks != nullptr && !networks->is_object()) {
    qCWarning(lcMeasurements) << "the stored networks are no object and count as absent";
    // `networks` points at what is erased here, so the function returns without using it again.
    state.erase("networks");
    return true;
  }
  if (networks == nullptr) return changed;
  Json& records = state["networks"];
  // Erasing yields the next iterator, so the loop steps forward by itself only when a record is
  // kept.
  for (auto it = records.begin(); it != records.end();) {
    if (const std::optional<std::string> reason = unusableRecord(*it)) {
      qCWarning(lcMeasurements) << "a stored network record counts as absent:" << reason->c_str();
      it = records.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// A rotating position into `count` items: never negative.
std::size_t position(std::int64_t cursor, std::size_t count) {
  // The remainder takes the sign of the cursor, hence the second step: cursor -1 with 5 items
  // gives -1, then 4. Cursor 7 gives 2. `count` must not be zero.
  const auto n = static_cast<std::int64_t>(count);
  return static_cast<std::size_t>(((cursor % n) + n) % n);
}

// A link of kind "other" counts as metered, so an unrecognised medium gets the smaller allowance
// and the longer interval.
bool metered(const QString& transport) {
  return transport == QLatin1String("cellular") || transport == QLatin1String("other");
}

// Today's UTC date, its numbers without leading zeros.
std::string utcDay() {
  // The text is compared only for equality in allowance(), so the missing zeros do no harm. UTC
  // keeps the change of day independent of the device's time zone.
  const QDate day = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC).date();
  return std::to_string(day.year()) + "-" + std::to_string(day.month()) + "-" + std::to_string(day.day());
}

// (2 * previous + ms + transfer) / 3, to the nearest whole number.
std::int64_t blendedScore(std::int64_t previous, std::int64_t sum) {
  // With previous 100 and sum 102 the total is 302, so q is 100 and r is 2, which rounds up to
  // 101. Callers keep `previous` within kMaxStoredNumber, so doubling it cannot overflow.
  const std::int64_t total = 2 * previous + sum;
  std::int64_t q = total / 3;
  const std::int64_t r = total % 3;
  // Division truncates toward zero and the remainder keeps the sign, so negative totals round away
  // from zero: -302 gives -100 with remainder -2, then -101.
  if (2 * (r < 0 ? -r : r) >= 3) q += r < 0 ? -1 : 1;
  return q;
}

// The lower rank wins in preferred() before any score is compared, so a vless entry scoring 900
// beats a hysteria2 entry scoring 200. An entry without a technology ranks as hysteria2.
int techRank(const Json& entry) {
  const Json* tech = member(entry, "tech");
  if (tech == nullptr || tech->is_null() || *tech == "hysteria2") return 1;
  return *tech == "vless" ? 0 : 2;
}

// A probe row that may become a sample: the checks the service relies on.
bool usableRow(const Json& row, std::int64_t probeStart, std::int64_t at) {
  const Json* ok = member(row, "ok");
  const std::optional<std::int64_t> ms = integerMember(row, "ms");
  const std::optional<std::int64_t> bytes = integerMember(row, "bytes");
  const std::optional<std::int64_t> transferMs = integerMember(row, "transferMs");
  const std::optional<std::int64_t> sampledAt = integerMember(row, "sampledAt");
  if (ok == nullptr || !ok->is_boolean() || !ms || !bytes || !transferMs || !sampledAt) return false;
  // With a probe started at 10,000 and read at 12,000, times from 8,000 to 14,000 pass. An older
  // row, such as one left from an earlier probe, is refused.
  if (*sampledAt < probeStart - kSampleSlackMs || *sampledAt > at + kSampleSlackMs) return false;
  if (*ms < 0 || *ms > kMaxRowMs || *transferMs < 0 || *transferMs > kMaxRowMs) return false;
  if (*bytes < 0 || *bytes > kMaxRowBytes) return false;
  // A success must have moved exactly the survey size and taken measurable time in both phases; a
  // failed row only has to stay within the ranges above.
  if (ok->get<bool>() && (*bytes != QualityIo::kSurveyBytes || *ms == 0 || *transferMs == 0)) return false;
  return true;
}

bool isRouteId(const std::string& text) {
  // The anchors bind the whole text, where `$` would also accept a trailing newline. preferred()
  // uses this to keep a stored key of another shape from being handed out as a route.
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{24}\\z"));
  return pattern.match(QString::fromStdString(text)).hasMatch();
}

}  // namespace

std::vector<QualityRoute> byTechTurns(const std::vector<QualityRoute>& routes) {
  // `groups` and `techs` run in parallel, so an index found in one is valid in the other. The
  // pointers refer into `routes`, which outlives them.
  std::vector<std::vector<const QualityRoute*>> groups;
  std::vector<std::string> techs;
  for (const QualityRoute& route : routes) {
    const auto found = std::find(techs.begin(), techs.end(), route.tech);
    if (found == techs.end()) {
      techs.push_back(route.tech);
      groups.push_back({&route});
    } else {
      groups[static_cast<std::size_t>(found - techs.begin())].push_back(&route);
    }
  }
  std::vector<QualityRoute> out;
  out.reserve(routes.size());
  // Routes a1 a2 b1 c1 a3 come out as a1 b1 c1 a2 a3. A group that has run out is passed over, and
  // the loop ends once every route is placed; empty input skips it.
  for (std::size_t turn = 0; out.size() < routes.size(); ++turn) {
    for (const auto& group : groups) {
      if (turn < group.size()) out.push_back(*group[turn]);
    }
  }
  return out;
}

AdaptiveMeasurements::AdaptiveMeasurements(std::unique_ptr<QualityIo> io) : io_(std::move(io)) {}

// Switching off cancels a pass that still runs. The life marker then goes with the members, which
// is how suspended coroutines learn that they must not touch the object.
AdaptiveMeasurements::~AdaptiveMeasurements() { foreground(false); }

// Abandons whatever runs by moving the generation on, so each later validity check in it fails.
// The network name belongs to the old situation and is forgotten, and the next pass becomes due at
// once. `busy_` stays set until the abandoned pass has unwound, which keeps a second one from
// starting beside it.
void AdaptiveMeasurements::invalidate() {
  ++generation_;
  // Asked before the token is cancelled, since the test would fail afterwards. A finished pass has
  // a cancelled token, so no probes are cancelled on its behalf.
  if (token_ && !token_->isCancelled()) io_->cancelProbes();
  if (token_) token_->cancel();
  network_.reset();
  nextDue_ = 0;
  networkTime_ = 0;
}

bool AdaptiveMeasurements::valid(std::int64_t generation, const CancelToken& token) const {
  return enabled_ && generation_ == generation && !token.isCancelled();
}

void AdaptiveMeasurements::foreground(bool enabled) {
  // Repeating the present value must not disturb a pass that runs.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  invalidate();
}

void AdaptiveMeasurements::session(std::optional<QualitySession> session) {
  const std::optional<std::int64_t> account = session ? std::optional(session->accountId) : std::nullopt;
  const std::optional<std::int64_t> current = session_ ? std::optional(session_->accountId) : std::nullopt;
  // Only a change of account abandons the work. A new access token for the same account replaces
  // the session below while the pass goes on; two absent sessions compare equal.
  if (account != current) {
    profile_.reset();
    invalidate();
  }
  session_ = std::move(session);
}

// A profile for an account other than the current one is ignored. The generation is left alone, so
// pass() itself compares the text after probing. Clearing the due time lets the next tick look
// again, though the stored `last` of the network still holds the interval.
void AdaptiveMeasurements::profile(std::int64_t accountId, const std::string& text) {
  if (!session_ || session_->accountId != accountId) return;
  if (profile_ == text) return;
  profile_ = text;
  nextDue_ = 0;
}

void AdaptiveMeasurements::manualChange() {
  invalidate();
  // Set after invalidate(), which clears the due time and would otherwise undo the delay.
  nextDue_ = now() + kManualChangeDelayMs;
}

QCoro::Task<> AdaptiveMeasurements::loadState() {
  // The first caller loads; later ones wait on the same outcome. The outcome stays in place
  // afterwards, even after a failed load, so the store is read once per object and never
  // overwrites newer state.
  if (!stateLoad_) {
    auto outcome = std::make_shared<SharedOutcome<void>>();
    stateLoad_ = outcome;
    const std::weak_ptr<int> life = life_;
    try {
      QCoro::Task<Json> loading = io_->load();
      Json loaded = co_await std::move(loading);
      if (!life.expired()) {
        state_ = std::move(loaded);
        repaired_ = repairState(state_);
      }
    } catch (const std::exception& error) {
      // Started afresh: the unreadable text is replaced after the next pass.
      qCWarning(lcMeasurements) << "the stored measurement state was not read:" << error.what();
      if (!life.expired()) repaired_ = true;
    }
    // Reached after a failed load too, because callers waiting on the outcome would otherwise
    // hang. `outcome` is held locally and so remains usable if the object is gone.
    outcome->value.emplace();
    outcome->completion.finish();
    co_return;
  }
  std::shared_ptr<SharedOutcome<void>> outcome = stateLoad_;
  if (!outcome->completion.done()) co_await outcome->completion;
}

// Reads the link and abandons the running work when its epoch differs from the known one. pass()
// calls this again before submitting, so a network change during the measurements shows up there
// as an invalid generation.
QCoro::Task<> AdaptiveMeasurements::context() {
  const std::weak_ptr<int> life = life_;
  const std::int64_t generation = generation_;
  QCoro::Task<QualityLink> reading = io_->link();
  QualityLink fresh = co_await std::move(reading);
  if (life.expired()) co_return;
  // If the generation moved while the link was being read, the answer is dropped and a later call
  // reads again. An equal epoch changes nothing, so a running pass continues.
  if (generation == generation_ && (!link_ || fresh.epoch() != link_->epoch())) {
    invalidate();
    link_ = std::move(fresh);
  }
}

// What is left of today's allowance for this kind of link: 6 spent of 8 leaves 2. The result is
// negative when the stored counter exceeds the allowance, so callers test for zero or less.
std::int64_t AdaptiveMeasurements::allowance(bool meteredLink) {
  const std::string today = utcDay();
  // Both counters exist after this, so that no later write inserts into the
  // state while a reference into it is held.
  if (textMember(state_, "day") != today || !state_.contains("mobile") || !state_.contains("fixed")) {
    // Worked out before `day` is overwritten, because both counters depend on it: a new day resets
    // both, while on the same day only a missing one starts at 0.
    const bool newDay = textMember(state_, "day") != today;
    state_["day"] = today;
    if (newDay || !state_.contains("mobile")) state_["mobile"] = 0;
    if (newDay || !state_.contains("fixed")) state_["fixed"] = 0;
  }
  const char* counter = meteredLink ? "mobile" : "fixed";
  const std::int64_t spent = storedInteger(state_, counter, 0, 0, kMaxStoredNumber);
  return (meteredLink ? kMeteredAllowance : kUnmeteredAllowance) - spent;
}

// Ties a record to the account, the kind of link, the link and the network named by the catalog.
// pass() and preferred() must build the same key to meet in the same record, so both make sure
// `network_` is set first. `link_` must be set as well.
std::string AdaptiveMeasurements::networkKey() const {
  const std::string account = session_ ? std::to_string(session_->accountId) : std::string("guest");
  return qualityId(account + "/" + link_->transport.toStdString() + "/" + link_->id.toStdString() + "/" +
                   network_.value_or(""));
}

// Finds or creates the record of a network. The reference holds only until something is inserted
// into the state or its networks, so callers fetch it anew after such writes.
Json& AdaptiveMeasurements::networkRecord(const std::string& key) {
  if (!state_.contains("networks")) state_["networks"] = Json::object();
  Json& networks = state_["networks"];
  if (!networks.is_object()) throw StateError("the stored networks are no object");
  // A known key evicts nothing. For a new key with 48 records stored, the one with the lowest
  // `seen` goes, leaving 47 and room for the new one. On a tie the first stays chosen.
  while (!networks.contains(key) && networks.size() >= kMaxNetworks) {
    auto oldest = networks.end();
    std::int64_t oldestSeen = 0;
    for (auto it = networks.begin(); it != networks.end(); ++it) {
      if (!it->is_object()) throw StateError("a stored network is no object");
      const std::int64_t seen = storedNumber(*it, "seen");
      if (oldest == networks.end() || seen < oldestSeen) {
        oldest = it;
        oldestSeen = seen;
      }
    }
    networks.erase(oldest);
  }
  if (!networks.contains(key)) networks[key] = Json::object();
  Json& record = networks[key];
  if (!record.is_object()) throw StateError("a stored network is no object");
  return record;
}

QCoro::Task<> AdaptiveMeasurements::tick() {
  // `loading_` covers the stretch before `busy_` is set, so overlapping ticks cannot both go on to
  // start a pass. A tick during a running pass still checks the link, which is how a network
  // change reaches that pass early.
  if (!enabled_ || loading_) co_return;
  const std::weak_ptr<int> life = life_;
  loading_ = true;
  try {
    QCoro::Task<> loading = loadState();
    co_await std::move(loading);
    if (life.expired()) co_return;
    QCoro::Task<> checking = context();
    co_await std::move(checking);
  } catch (const std::exception& error) {
    if (life.expired()) co_return;
    qCInfo(lcMeasurements) << "the link was not read:" << error.what();
    // Without a readable link the running pass has no ground to stand on. The link is forgotten
    // after the invalidation, so the next successful read is taken as new.
    invalidate();
    link_.reset();
    loading_ = false;
    co_return;
  }
  if (life.expired()) co_return;
  loading_ = false;
  if (!enabled_ || !link_ || !link_->ok || busy_ || now() < nextDue_) co_return;

  const std::int64_t generation = generation_;
  CancelToken token;
  token_ = token;
  busy_ = true;
  // Set before the pass starts, so one that ends without a catalog is tried again after a minute.
  // Once a catalog arrives, pass() replaces this with the interval.
  nextDue_ = now() + kRetryMs;
  try {
    QCoro::Task<> running = pass(generation, token);
    co_await std::move(running);
  } catch (const std::exception& error) {
    qCInfo(lcMeasurements) << "the measurement pass ended:" << error.what();
  }
  if (life.expired()) co_return;
  // Still set when the pass ended before its own save, for example without a catalog; a save that
  // succeeds clears it.
  if (repaired_) {
    // What the load dropped goes from the store too.
    try {
      QCoro::Task<> saving = saveState();
      co_await std::move(saving);
    } catch (const std::exception& error) {
      qCWarning(lcMeasurements) << "the repaired measurement state was not stored:" << error.what();
    }
    if (life.expired()) co_return;
  }
  // Marks the token as spent, so a later invalidate() does not take this pass for a running one.
  token.cancel();
  busy_ = false;
}

// One pass over the current network. It gives up without a report whenever a check after an await
// fails, and exceptions pass through to tick(), which logs them.
QCoro::Task<> AdaptiveMeasurements::pass(std::int64_t generation, CancelToken token) {
  const std::weak_ptr<int> life = life_;
  // The life check comes first because valid() reads members.
  const auto stillValid = [&] { return !life.expired() && valid(generation, token); };

  QCoro::Task<std::optional<QualityCatalog>> fetching = io_->catalog(*link_, session_, token);
  const std::optional<QualityCatalog> catalog = co_await std::move(fetching);
  // A valid generation also vouches for `link_`, which is replaced or dropped only after an
  // invalidate().
  if (!catalog || !stillValid()) co_return;

  // Kept with its time, so preferred() can use it for a while without fetching a catalog of its
  // own.
  network_ = catalog->network;
  networkTime_ = now();
  const std::string key = networkKey();
  const bool meteredLink = metered(link_->transport);
  const std::int64_t interval = meteredLink ? kMeteredIntervalMs : kUnmeteredIntervalMs;
  nextDue_ = now() + interval;
  {
    // The stored `last` still holds the interval after a restart or a return to a known network,
    // when `nextDue_` knows nothing of it. The block ends the reference before allowance() may
    // insert into the state.
    Json& record = networkRecord(key);
    // A last pass more than an interval ahead of the clock (a clock set
    // back, or a stored value at the bound) counts as none.
    const std::int64_t last = storedNumber(record, "last");
    // On an unmetered link at time 1,000,000, a `last` above 820,000 and up to 1,180,000 ends the
    // pass; exactly 820,000 lets it go on.
    if (last > now() - interval && last <= now() + interval) co_return;
  }
  const std::int64_t budget = allowance(meteredLink);
  if (budget <= 0) co_return;

  // The profile's routes that a catalog node covers, each with its node.
  std::map<std::string, std::string> nodeOfHost;
  for (const QualityCatalog::Node& node : catalog->nodes) {
    // When two nodes list the same host, the later node takes it.
    for (const std::string& hostId : node.routes) nodeOfHost[hostId] = node.id;
  }
  std::vector<QualityRoute> candidates;
  // Without a profile there are no candidates, and the pass only surveys nodes.
  for (QualityRoute& route : profile_ ? QualityRoute::parse(*profile_) : std::vector<QualityRoute>{}) {
    if (nodeOfHost.count(route.hostId) != 0) candidates.push_back(std::move(route));
  }
  const auto nodeOf = [&](const QualityRoute& route) { return nodeOfHost.at(route.hostId); };

  std::vector<QualityRoute> ordered;
  if (!catalog->hints.empty()) {
    // The position of the route's "node/technology" among the hints, or the number of hints when
    // it is not named. With two hints, named routes rank 0 or 1 and the others 2.
    const auto rank = [&](const QualityRoute& route) {
      const auto found = std::find(catalog->hints.begin(), catalog->hints.end(), nodeOf(route) + "/" + route.tech);
      return static_cast<std::size_t>(found - catalog->hints.begin());
    };
    // Ids break ties, which makes the order independent of the profile's. Routes without a hint
    // share the highest rank and so end up together at the back, where the search below splits
    // them off to be interleaved by technology.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const QualityRoute& a, const QualityRoute& b) {
      const std::size_t ra = rank(a), rb = rank(b);
      return ra != rb ? ra < rb : a.id < b.id;
    });
    const auto rest = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const QualityRoute& route) { return rank(route) >= catalog->hints.size(); });
    ordered.assign(candidates.begin(), rest);
    const std::vector<QualityRoute> turns = byTechTurns(std::vector<QualityRoute>(rest, candidates.end()));
    ordered.insert(ordered.end(), turns.begin(), turns.end());
  } else {
    ordered = byTechTurns(candidates);
  }

  std::int64_t paidCursor = 0;
  std::int64_t cursor = 0;
  {
    const Json& record = networkRecord(key);
    paidCursor = storedNumber(record, "paidCursor");
    cursor = storedNumber(record, "cursor");
  }
  std::vector<QualityRoute> chosen;
  // Walks the routes from the stored position and wraps round: with 5 routes and position 4 it
  // tries 4, 0, 1 and so on. It stops at two probes or at the budget, whichever is lower. An empty
  // list never enters the loop, so position() gets no zero count here.
  for (std::size_t j = 0; j < ordered.size(); ++j) {
    if (static_cast<std::int64_t>(chosen.size()) >= std::min(kMaxProbes, budget)) break;
    const QualityRoute& candidate = ordered[(position(paidCursor, ordered.size()) + j) % ordered.size()];
    // A second route of the same technology on the same node would spend allowance without telling
    // much new, so it is passed over.
    const bool twin = std::any_of(chosen.begin(), chosen.end(), [&](const QualityRoute& route) {
      return route.tech == candidate.tech && nodeOf(route) == nodeOf(candidate);
    });
    if (!twin) chosen.push_back(candidate);
  }
  const auto probes = static_cast<std::int64_t>(chosen.size());
  // Probes are served first and surveys get what remains. On an unmetered link a budget of 3 with
  // 2 probes leaves 1 survey; a budget of 1 with 1 probe leaves none.
  const std::int64_t surveys =
      std::min(std::clamp<std::int64_t>(budget - probes, 0, meteredLink ? kMeteredSurveys : kUnmeteredSurveys),
               static_cast<std::int64_t>(catalog->nodes.size()));

  // Counters saturate and cursors are kept as their positions, so that no
  // stored number grows out of range.
  const char* counter = meteredLink ? "mobile" : "fixed";
  // The cost is booked before anything is measured, so a pass abandoned midway has still used its
  // share of the day.
  state_[counter] =
      std::min(kMaxStoredNumber, storedInteger(state_, counter, 0, 0, kMaxStoredNumber) + surveys + probes);
  // Taken after every write to the top of the state: an insertion there
  // moves the records.
  Json& record = networkRecord(key);
  const std::size_t firstNode = position(cursor, catalog->nodes.size());
  // May equal the number of nodes, as with 3 nodes, first node 2 and 1 survey; position() folds
  // that to 0 next time.
  record["cursor"] = static_cast<std::int64_t>(firstNode) + surveys;
  // Moves on by one route, however many were probed: with routes A B C D one pass takes A and B,
  // the next B and C, twins aside.
  if (probes > 0) record["paidCursor"] = static_cast<std::int64_t>(position(paidCursor, ordered.size())) + 1;
  // Written ahead of the measurements too, so a pass abandoned midway still holds back the next
  // one on this network for the interval.
  record["last"] = now();
  record["seen"] = now();
  {
    // Saved before the measurements, so a restart cannot forget what was spent. If saving throws,
    // nothing is measured.
    QCoro::Task<> saving = saveState();
    co_await std::move(saving);
  }
  if (!stillValid()) co_return;

  Json samples = Json::array();
  for (std::int64_t j = 0; j < surveys; ++j) {
    const QualityCatalog::Node& node =
        catalog->nodes[(firstNode + static_cast<std::size_t>(j)) % catalog->nodes.size()];
    QCoro::Task<SurveySample> surveying = io_->survey(node.host, token);
    const SurveySample sample = co_await std::move(surveying);
    // Samples gathered so far are dropped, as they may belong to a network or session that is
    // gone.
    if (!stillValid()) co_return;
    samples.push_back(Json{{"node", node.id},
                           {"tech", "https"},
                           {"ok", sample.ok},
                           {"ms", sample.ms},
                           {"bytes", sample.bytes},
                           {"transfer_ms", sample.transferMs}});
  }

  // Only probe rows enter the history; node surveys are reported but do not count for any route.
  std::vector<std::pair<QualityRoute, Json>> results;
  if (!chosen.empty() && profile_) {
    const std::int64_t probeStart = now();
    const std::string probed = *profile_;
    std::vector<std::string> tags;
    for (const QualityRoute& route : chosen) tags.push_back(route.tag);
    QCoro::Task<std::vector<Json>> probing = io_->probes(probed, tags);
    const std::vector<Json> rows = co_await std::move(probing);
    // profile() does not move the generation, so the text is compared as well. A changed profile
    // discards the whole report, the surveys included.
    if (!stillValid() || profile_ != probed) co_return;
    for (const QualityRoute& route : chosen) {
      std::vector<const Json*> mine;
      for (const Json& row : rows) {
        if (textMember(row, "tag") == route.tag) mine.push_back(&row);
      }
      // No row, or several rows for one tag, cannot be matched to the route with certainty. That
      // route is skipped and the others still count.
      if (mine.size() != 1 || !usableRow(*mine[0], probeStart, now())) continue;
      const Json& row = *mine[0];
      const bool ok = row["ok"].get<bool>();
      samples.push_back(Json{{"node", nodeOf(route)},
                             {"tech", route.tech},
                             {"ok", ok},
                             {"ms", row["ms"]},
                             {"bytes", ok ? row["bytes"] : Json(0)},
                             {"transfer_ms", ok ? row["transferMs"] : Json(0)}});
      results.emplace_back(route, row);
    }
  }

  {
    // Reads the link once more, so that samples are not reported or stored for a network that was
    // left meanwhile.
    QCoro::Task<> checking = context();
    co_await std::move(checking);
  }
  if (!stillValid() || samples.empty()) co_return;
  QCoro::Task<bool> submitting = io_->submit(catalog->ticket, samples, token);
  const bool taken = co_await std::move(submitting);
  // The history changes only when the service took the samples, so a refused report leaves the
  // scores as they were.
  if (!taken || !stillValid()) co_return;
  updateHistory(networkRecord(key), results);
  QCoro::Task<> saving = saveState();
  co_await std::move(saving);
}

QCoro::Task<> AdaptiveMeasurements::saveState() {
  const std::weak_ptr<int> life = life_;
  QCoro::Task<> saving = io_->save(state_);
  co_await std::move(saving);
  // Cleared only when the save did not throw; otherwise the next pass tries to store the repaired
  // state again.
  if (!life.expired()) repaired_ = false;
}

void AdaptiveMeasurements::updateHistory(Json& record, const std::vector<std::pair<QualityRoute, Json>>& results) {
  if (!record.contains("history")) record["history"] = Json::object();
  Json& history = record["history"];
  if (!history.is_object()) throw StateError("a stored history is no object");
  const std::int64_t at = now();
  // An entry whose time is no integer counts as written at 0: it goes.
  for (auto it = history.begin(); it != history.end();) {
    const bool keep = it->is_object() && integerMember(*it, "at").value_or(0) >= at - kHistoryLifeMs;
    it = keep ? std::next(it) : history.erase(it);
  }
  for (const auto& [route, row] : results) {
    // A copy, because the entry is replaced below. The sweep above has removed entries that are no
    // objects.
    const Json previous = history.contains(route.id) ? history[route.id] : Json::object();
    // Hits that cannot be a count read as none; the count saturates.
    std::int64_t hits = integerMember(previous, "hits").value_or(0);
    if (hits < 0 || hits > kMaxStoredNumber) hits = 0;
    const std::optional<std::int64_t> score = integerMember(previous, "score");
    const bool ok = row["ok"].get<bool>();
    // The sample's times: a failed probe counts no transfer.
    const std::int64_t sum = row["ms"].get<std::int64_t>() + (ok ? row["transferMs"].get<std::int64_t>() : 0);
    Json entry = Json::object();
    entry["at"] = at;
    entry["tech"] = route.tech;
    // A failure sets the count back to 0, so a route needs two successes in a row before
    // preferred() considers it again.
    entry["hits"] = ok ? std::min(kMaxStoredNumber, hits + 1) : 0;
    // A score continues only an unbroken run; after a failure it starts from the new sum. With
    // score 90, one hit, ms 40 and transfer 80, the sum is 120 and the new score (180 + 120) / 3 =
    // 100. The bounds keep the doubling from overflowing.
    const bool blend = ok && score && hits > 0 && *score >= -kMaxStoredNumber && *score <= kMaxStoredNumber;
    entry["score"] = blend ? blendedScore(*score, sum) : sum;
    history[route.id] = std::move(entry);
  }
}

// Names the best route known for the current network, or none. A standard exception also ends in
// none, so a caller need not tell failure from a missing history.
QCoro::Task<std::optional<std::string>> AdaptiveMeasurements::preferred(std::int64_t accountId) {
  const std::weak_ptr<int> life = life_;
  try {
    if (!enabled_ || !session_ || session_->accountId != accountId) co_return std::nullopt;
    QCoro::Task<> loading = loadState();
    co_await std::move(loading);
    if (life.expired()) co_return std::nullopt;
    const auto qualifies = [](const Json& entry) {
      const std::optional<std::int64_t> hits = integerMember(entry, "hits");
      return entry.is_object() && hits && *hits >= 2;
    };
    // Looks through the histories of all networks first: when no route has two hits anywhere, the
    // link and catalog need not be read.
    bool any = false;
    if (const Json* networks = member(state_, "networks"); networks != nullptr && networks->is_object()) {
      for (const Json& record : *networks) {
        const Json* history = member(record, "history");
        if (history == nullptr || !history->is_object()) continue;
        any = any || std::any_of(history->begin(), history->end(), qualifies);
      }
    }
    if (!any) co_return std::nullopt;

    QCoro::Task<> checking = context();
    co_await std::move(checking);
    // Session and link may have changed during the awaits, so they are checked again before use.
    if (life.expired() || !session_ || session_->accountId != accountId || !link_ || !link_->ok) {
      co_return std::nullopt;
    }
    if (!network_ || now() - networkTime_ > kNetworkFreshMs) {
      // This request has its own token, which invalidate() does not cancel; the generation taken
      // here reveals that the situation changed meanwhile.
      const std::int64_t generation = generation_;
      CancelToken token;
      QCoro::Task<std::optional<QualityCatalog>> fetching = io_->catalog(*link_, session_, token);
      // The outer level is empty when the time limit passed, the inner one when the service gave
      // no catalog.
      std::optional<std::optional<QualityCatalog>> fetched;
      try {
        QCoro::Task<std::optional<std::optional<QualityCatalog>>> limited =
            withTimeout(std::move(fetching), kPreferredCatalogLimit);
        fetched = co_await std::move(limited);
      } catch (...) {
        token.cancel();
        throw;
      }
      const bool usable = !life.expired() && fetched && *fetched && valid(generation, token);
      // Ends a request that may still be running after the time limit; validity was settled above,
      // since a cancelled token would fail it.
      token.cancel();
      if (!usable) co_return std::nullopt;
      network_ = (*fetched)->network;
      networkTime_ = now();
    }
    // Read through member() rather than networkRecord(), so a mere question neither creates a
    // record nor evicts one.
    const Json* networks = member(state_, "networks");
    const Json* record = networks ? member(*networks, networkKey()) : nullptr;
    const Json* history = record ? member(*record, "history") : nullptr;
    if (history == nullptr || !history->is_object()) co_return std::nullopt;

    struct Candidate {
      std::string id;
      int rank;
      std::int64_t score;
    };
    std::vector<Candidate> candidates;
    const std::int64_t at = now();
    for (const auto& [id, entry] : history->items()) {
      if (!isRouteId(id) || !qualifies(entry)) continue;
      const std::optional<std::int64_t> written = integerMember(entry, "at");
      // Checked here as well because old entries are swept out only when a pass updates the
      // history of this network.
      if (!written || *written <= at - kHistoryLifeMs) continue;
      const std::optional<std::int64_t> score = integerMember(entry, "score");
      if (!score) co_return std::nullopt;
      candidates.push_back({id, techRank(entry), *score});
    }
    // Equal rank and score: the first in the history's order.
    const auto best = std::min_element(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.rank != b.rank ? a.rank < b.rank : a.score < b.score; });
    if (best == candidates.end()) co_return std::nullopt;
    co_return best->id;
  } catch (const std::exception& error) {
    qCInfo(lcMeasurements) << "no preferred route:" << error.what();
  }
  co_return std::nullopt;
}

// The store is handed over as a function, so it is opened at the first load or save and not when
// the provider is read.
const Provider<AdaptiveMeasurements> adaptiveProvider{[](ProviderContainer& container) {
                                                        ApiClient& client = container.read(appApiClientProvider);
                                                        auto io = std::make_unique<QualityIo>(
                                                            client, [] { return Preferences::openDefault(); });
                                                        return std::make_unique<AdaptiveMeasurements>(std::move(io));
                                                      },
                                                      "adaptiveProvider"};

}  // namespace kalo::app
