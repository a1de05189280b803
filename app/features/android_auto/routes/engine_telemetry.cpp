/*
 * Keeps a journal of engine statistics in the preferences store and posts it to the service.
 * observe turns one statistics read into a self-contained step, which writeObserved stores as
 * separate entries for hours, events and presence; close stores the final presence and makes the
 * hour entries due. After either write, afterWrite starts flush on its own, and flush lets one
 * pass at a time post the due entries and remove the settled ones. The members from journalKey_ to
 * hourCache_ describe the connection observed last, so a queued step compares its key before it
 * updates them. Coroutines hold a weak pointer to life_ to notice that the object went away while
 * they waited.
 */
#include "app/features/android_auto/routes/engine_telemetry.h"

#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "common/crypto/sha256.h"

#include <QLoggingCategory>

#include <algorithm>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcEngineJournal, "kalo.routes.journal")

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kHourSeconds = 3'600;
// Limits for the wait that a reply's retry-after header asks for, and the wait used when the
// header gives no integer.
constexpr std::int64_t kMinRetrySeconds = 15;
constexpr std::int64_t kMaxRetrySeconds = 86'400;
constexpr std::int64_t kDefaultRetrySeconds = 30;

// Completed with the account id, "_" and a hash of the failure receipt and
// the engine's epoch: the connection's journal key. Its entries are that key
// with one of the suffixes below.
constexpr char kJournalKeyPrefix[] = "brio_engine_";
// The connection's presence.
constexpr char kLiveSuffix[] = "/live";
// Completed with the hour: that hour's counters.
constexpr char kHourSuffix[] = "/h";
// Completed with the last event's sequence number: a group of events.
constexpr char kEventsSuffix[] = "/e";

std::int64_t now() { return AppClock::instance().nowMs(); }

std::string decimal(std::int64_t n) { return std::to_string(n); }

QCoro::Task<> nothing() { co_return; }

// Times and hours of the engine and the store beyond this are none: every
// sum and product of two of them stays within 64 bits.
constexpr std::int64_t kMaxValue = 9'007'199'254'740'991;  // 2^53 - 1

// An out-of-range value becomes none instead of being clamped, so the callers skip it like a
// missing one.
std::optional<std::int64_t> bounded(const std::optional<std::int64_t>& n) {
  if (!n || *n < -kMaxValue || *n > kMaxValue) return std::nullopt;
  return n;
}
std::optional<std::int64_t> boundedMember(const Json& value, std::string_view key) {
  return bounded(integerMember(value, key));
}

// The route id of `tag` in the connection's tag table.
const std::string* routeOf(const ContainerConnection& connection, const std::string& tag) {
  for (const auto& [known, routeId] : connection.tags) {
    if (known == tag) return &routeId;
  }
  return nullptr;
}

// offset / 1 h, rounded to the nearest whole number, halves away from zero.
std::int64_t hourShift(std::int64_t offsetMs) {
  std::int64_t shift = offsetMs / kHourMs;
  const std::int64_t rest = offsetMs % kHourMs;
  // Division truncates toward zero and the rest keeps the sign, so the correction goes the same
  // way: 5,400,000 ms gives 1 with rest 1,800,000 and becomes 2, while -5,400,000 ms becomes -2.
  if (2 * (rest < 0 ? -rest : rest) >= kHourMs) shift += rest < 0 ? -1 : 1;
  return shift;
}

// A journal entry as stored: an object with integer `due` and `queued` and
// an object `body`; none for anything else.
struct Entry {
  // Wall-clock milliseconds before which pass leaves the entry alone; 0 means it may go at once.
  std::int64_t due;
  // When the body was last written; the entry's lifetime runs from here.
  std::int64_t queued;
  Json body;
};
std::optional<Entry> readEntry(const Json& stored) {
  if (!stored.is_string()) return std::nullopt;
  std::optional<Json> decoded = decodeJson(stored.get<std::string>());
  if (!decoded || !decoded->is_object()) return std::nullopt;
  const std::optional<std::int64_t> due = boundedMember(*decoded, "due");
  const std::optional<std::int64_t> queued = boundedMember(*decoded, "queued");
  const Json* body = member(*decoded, "body");
  if (!due || !queued || body == nullptr || !body->is_object()) return std::nullopt;
  return Entry{*due, *queued, *body};
}

// The counterpart of readEntry: the store holds the entry as one JSON text, not as an object.
std::string entryText(std::int64_t due, std::int64_t queued, const Json& body) {
  Json entry = Json::object();
  entry["due"] = due;
  entry["queued"] = queued;
  entry["body"] = body;
  return encodeJson(entry);
}

}  // namespace

BrioEngineTelemetry::BrioEngineTelemetry(ApiClient& client, std::function<std::shared_ptr<Preferences>()> preferences)
    : client_(client), openPreferences_(std::move(preferences)) {}

BrioEngineTelemetry::~BrioEngineTelemetry() = default;

// The closing underscore keeps the keys of account 1 apart from those of account 12 when pass
// selects by prefix.
std::string BrioEngineTelemetry::prefix(std::int64_t accountId) { return kJournalKeyPrefix + decimal(accountId) + "_"; }

// The present in milliseconds, reckoned from the issue time in seconds plus the monotonic time
// since madeAtMs, so setting the machine's clock does not move it. An attempt issued at 1000 and
// made 5 s ago gives 1,005,000.
std::optional<std::int64_t> BrioEngineTelemetry::anchor(const ContainerConnection& connection) {
  if (!connection.attemptIssuedAt || *connection.attemptIssuedAt < 0 ||
      *connection.attemptIssuedAt > kMaxValue / 1000) {
    return std::nullopt;
  }
  return *connection.attemptIssuedAt * 1000 + (AppClock::instance().monotonicMs() - connection.madeAtMs);
}

Preferences& BrioEngineTelemetry::store() {
  // Opened at first use; while the opener yields nothing, each call tries again and then throws.
  if (!preferences_ && openPreferences_) preferences_ = openPreferences_();
  if (!preferences_) throw PreferencesError("the preferences store is not available");
  return *preferences_;
}

// Journal writes and removals all go through chain_. By the time a step runs, another connection
// may be the current one.
QCoro::Task<> BrioEngineTelemetry::write(std::function<void()> step) { return chain_.appendSync(std::move(step)); }

QCoro::Task<> BrioEngineTelemetry::removeUnchanged(std::vector<std::pair<std::string, Json>> entries) {
  return write([this, entries = std::move(entries)] {
    Preferences& preferences = store();
    Preferences::Changes changes;
    // A value written since it was read stays.
    for (const auto& [key, read] : entries) {
      // The live and hour keys are reused, so an entry can be rewritten while its older value is
      // being posted; removing it then would lose the newer body unsent.
      if (preferences.get(key) == read) changes.emplace_back(key, std::nullopt);
    }
    QString error;
    if (!preferences.apply(changes, &error)) throw PreferencesError("journal removal: " + error.toStdString());
  });
}

void BrioEngineTelemetry::writeEntry(Preferences& preferences, const std::string& key, const Json& body,
                                     std::int64_t due) {
  const std::optional<Json> stored = preferences.get(key);
  const std::optional<Entry> existing = stored ? readEntry(*stored) : std::nullopt;
  // An entry already waiting keeps its due time, otherwise the steady rewriting of an hour's
  // counters would push its posting off again and again. Only the body and the queued time are
  // renewed.
  if (!preferences.set(key, entryText(existing ? existing->due : due, now(), body))) {
    throw PreferencesError("journal write");
  }
}

QCoro::Task<> BrioEngineTelemetry::observe(const AuthAuthenticated& auth, const ContainerConnection& connection,
                                           const std::optional<Json>& stats, bool force) {
  const std::optional<std::int64_t> anchorAt = anchor(connection);
  // Without a receipt, an issue time or statistics of this very profile revision nothing can be
  // attributed, and the call ends with no write.
  if (!connection.failureReceipt || !anchorAt || !stats) return nothing();
  const std::optional<std::string> epoch = textMember(*stats, "epoch");
  const std::optional<std::int64_t> nativeTime = boundedMember(*stats, "nativeTime");
  const std::optional<std::string>& revision = connection.profile.meta().revision;
  if (!epoch || !nativeTime || !revision || textMember(*stats, "routeRevision") != *revision) return nothing();
  const std::int64_t offset = *anchorAt - *nativeTime;
  const std::int64_t low = *connection.attemptIssuedAt * 1000;
  // Engine times move onto the anchor's clock and are held between the issue time and now. With an
  // anchor of 1,005,000 and a nativeTime of 7,000 the offset is 998,000: an event at 6,000 lands
  // on 1,004,000, one at 1,500 is raised to 1,000,000. std::clamp needs low not above the anchor,
  // so madeAtMs must not lie ahead of the monotonic clock.
  const auto onAnchor = [&](std::int64_t engineMs) { return std::clamp(offset + engineMs, low, *anchorAt); };

  const std::int64_t account = auth.account().id;
  const std::string key = prefix(account) + crypto::sha256Hex(*connection.failureReceipt + "/" + *epoch);
  // A new receipt or a new engine epoch starts its own set of entries, and the progress kept in
  // memory for the previous one no longer applies.
  if (key != journalKey_) {
    journalKey_ = key;
    accountId_ = account;
    closed_ = false;
    highestSeq_ = 0;
    presenceAt_ = 0;
    presenceRoute_.reset();
    hourCache_.clear();
  }
  // A later presence would overwrite the closing one, as both use the live key.
  if (closed_) return nothing();
  Json base = Json::object();
  base["engine"] = *epoch;
  base["receipt"] = *connection.failureReceipt;

  // The route that received data last, within the last 90 s.
  const std::string* presenceRoute = nullptr;
  std::int64_t receivedAt = 0;
  if (const Json* lastRx = member(*stats, "lastRx"); lastRx != nullptr && lastRx->is_object()) {
    for (const auto& [tag, value] : lastRx->items()) {
      const std::string* routeId = routeOf(connection, tag);
      const std::optional<std::int64_t> t = bounded(exactInteger(value));
      if (routeId == nullptr || !t || *t > *nativeTime || *nativeTime - *t >= kReceiveWindowMs) continue;
      // The null test lets the first usable time win even when it is zero or negative; on equal
      // times the earlier item stays.
      if (presenceRoute == nullptr || *t > receivedAt) {
        presenceRoute = routeId;
        receivedAt = *t;
      }
    }
  }

  // The step carries copies of all it stores, since the queued write may run after the caller's
  // statistics and connection are gone.
  ObservedStep step{key, base, {}, Json::array(), 0, 0, Json::object()};
  if (const Json* events = member(*stats, "routeEvents"); events != nullptr && events->is_array()) {
    for (const Json& event : *events) {
      const std::optional<std::int64_t> seq = integerMember(event, "seq");
      const std::optional<std::int64_t> at = boundedMember(event, "at");
      // highestSeq_ moves on only after the events are stored, so events whose write failed are
      // collected again at the next read.
      if (!event.is_object() || !seq || !at || *seq <= highestSeq_) continue;
      const Json* tag = member(event, "tag");
      const std::string* routeId =
          tag != nullptr && tag->is_string() ? routeOf(connection, tag->get<std::string>()) : nullptr;
      // An event without a tag is kept with no route; one whose tag the connection does not know
      // is dropped.
      if (tag != nullptr && routeId == nullptr) continue;
      Json kept = Json::object();
      kept["seq"] = *seq;
      kept["at"] = onAnchor(*at);
      kept["phase"] = event.contains("phase") ? event["phase"] : Json(nullptr);
      if (routeId != nullptr) kept["routeId"] = *routeId;
      step.events.push_back(std::move(kept));
      // The last number names the entry and the greatest one filters later reads. They differ when
      // events come out of order: 5, 7, 6 is stored under 6 while highestSeq_ becomes 7.
      step.lastSeq = *seq;
      step.greatestSeq = std::max(step.greatestSeq, *seq);
    }
  }

  const std::optional<std::string> presenceRouteId =
      presenceRoute ? std::optional<std::string>(*presenceRoute) : std::nullopt;
  // Hourly counters alone do not trigger a write; they wait for an event, a route change, force or
  // the end of the quiet time.
  if (!force && step.events.empty() && presenceRouteId == presenceRoute_ && *anchorAt - presenceAt_ < kQuietMs) {
    return nothing();
  }
  presenceAt_ = *anchorAt;
  presenceRoute_ = presenceRouteId;
  step.presence["at"] = *anchorAt;
  if (presenceRouteId) {
    step.presence["routeId"] = *presenceRouteId;
    step.presence["receivedAt"] = onAnchor(receivedAt);
  }
  // Kept for close, which gets no statistics to build it from.
  base_ = base;

  if (const Json* hourly = member(*stats, "hourly"); hourly != nullptr && hourly->is_array()) {
    // Hours shift by whole hours only, so rows stay on hour boundaries. An offset of 5,400,000 ms
    // shifts by 2, and the engine's hour 7,200 becomes 14,400.
    const std::int64_t shift = hourShift(offset);
    for (const Json& row : *hourly) {
      const std::optional<std::int64_t> hour = boundedMember(row, "hour");
      const std::optional<std::int64_t> rx = integerMember(row, "rx");
      const std::optional<std::int64_t> tx = integerMember(row, "tx");
      const std::optional<std::string> tag = textMember(row, "tag");
      if (!hour || !rx || !tx || !tag) continue;
      const std::string* routeId = tag->empty() ? nullptr : routeOf(connection, *tag);
      // Rows with an empty tag are kept without a route id, unlike rows with an unknown tag.
      if (!tag->empty() && routeId == nullptr) continue;
      const std::int64_t h = shift * kHourSeconds + *hour;
      // Keeps the hours that overlap the time from the issue to now: one that ended by the issue
      // time or starts after now is left out.
      if ((h + kHourSeconds) * 1000 <= low || h * 1000 > *anchorAt) continue;
      Json kept = Json::object();
      if (routeId != nullptr) kept["routeId"] = *routeId;
      kept["hour"] = h;
      kept["rx"] = *rx;
      kept["tx"] = *tx;
      // Rows of the same hour share one group, because each hour is one journal entry and a later
      // write replaces it whole.
      auto group = std::find_if(step.hours.begin(), step.hours.end(), [h](const HourGroup& g) { return g.hour == h; });
      if (group == step.hours.end()) group = step.hours.insert(step.hours.end(), HourGroup{h, Json::array()});
      group->rows.push_back(std::move(kept));
    }
  }
  return afterWrite(write([this, step = std::move(step)] { writeObserved(step); }), auth);
}

void BrioEngineTelemetry::writeObserved(const ObservedStep& step) {
  Preferences& preferences = store();
  for (const HourGroup& group : step.hours) {
    const std::string text = encodeJson(group.rows);
    const auto cached = hourCache_.find(group.hour);
    // The cache outlives the entry: an hour already posted and removed is not stored again until
    // its counters change.
    if (journalKey_ == step.key && cached != hourCache_.end() && cached->second == text) continue;
    Json body = step.base;
    body["hours"] = group.rows;
    writeEntry(preferences, step.key + kHourSuffix + decimal(group.hour), body, now() + kHourDueMs);
    // Updated only after writeEntry returned, so a failed write is tried again, and only while the
    // step's connection is still the current one.
    if (journalKey_ == step.key) hourCache_[group.hour] = text;
  }
  if (!step.events.empty()) {
    Json body = step.base;
    body["events"] = step.events;
    // Due at once, unlike the hour entries, which wait to gather more counters.
    writeEntry(preferences, step.key + kEventsSuffix + decimal(step.lastSeq), body, 0);
    if (journalKey_ == step.key) highestSeq_ = std::max(highestSeq_, step.greatestSeq);
  }
  Json body = step.base;
  body["presence"] = step.presence;
  writeEntry(preferences, step.key + kLiveSuffix, body, 0);
}

QCoro::Task<> BrioEngineTelemetry::close(const AuthAuthenticated& auth, const ContainerConnection& connection) {
  const std::optional<std::int64_t> anchorAt = anchor(connection);
  // Closes only the connection observed last, and only once: it needs the same account and
  // receipt, and a base left by an observation that got as far as a write.
  if (!journalKey_ || !base_ || accountId_ != auth.account().id || closed_ || !anchorAt ||
      connection.failureReceipt != textMember(*base_, "receipt")) {
    return nothing();
  }
  // Set before the write is queued, so observe adds nothing more under this key.
  closed_ = true;
  Json body = *base_;
  body["presence"] = Json{{"at", *anchorAt}, {"closed", true}};
  body["events"] = Json::array({Json{{"seq", kClosingSeq}, {"phase", "disconnected"}, {"at", *anchorAt}}});
  return afterWrite(write([this, key = *journalKey_, body = std::move(body)] {
                      Preferences& preferences = store();
                      // Replaces the last live presence, so presence and closing event travel in
                      // one body.
                      preferences.setOrThrow(key + kLiveSuffix, entryText(0, now(), body));
                      const std::string hours = key + kHourSuffix;
                      for (const std::string& entryKey : preferences.keys()) {
                        if (!entryKey.starts_with(hours)) continue;
                        const std::optional<Json> stored = preferences.get(entryKey);
                        const std::optional<Entry> entry = stored ? readEntry(*stored) : std::nullopt;
                        // No more counters will come, so waiting hours become due now. They keep
                        // their queued time, so closing does not lengthen their life.
                        if (entry) preferences.setOrThrow(entryKey, entryText(0, entry->queued, entry->body));
                      }
                    }),
                    auth);
}

// Takes auth by value because the coroutine can outlive the caller's object. A failed write throws
// to the caller and no flush starts; the flush itself is not waited for.
QCoro::Task<> BrioEngineTelemetry::afterWrite(QCoro::Task<> written, AuthAuthenticated auth) {
  const std::weak_ptr<int> life = life_;
  co_await std::move(written);
  if (life.expired()) co_return;
  runDetached("the engine journal flush", [this, auth] { return flush(auth); });
}

QCoro::Task<> BrioEngineTelemetry::flush(AuthAuthenticated auth) {
  // A call during a running pass or a pause is dropped, not queued; its entries stay stored for a
  // later flush.
  if (flushing_ || now() < nextFlushAt_) co_return;
  flushing_ = true;
  const std::weak_ptr<int> life = life_;
  bool failed = false;
  try {
    QCoro::Task<> running = pass(auth);
    co_await std::move(running);
  } catch (const std::exception& error) {
    qCInfo(lcEngineJournal) << "the journal pass ended early:" << error.what();
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (life.expired()) co_return;
  // Applies to exceptions only; after an unaccepted reply pass has already set the pause itself.
  if (failed) nextFlushAt_ = now() + kErrorRetryMs;
  flushing_ = false;
}

QCoro::Task<> BrioEngineTelemetry::pass(const AuthAuthenticated& auth) {
  const std::weak_ptr<int> life = life_;
  const std::string accountPrefix = prefix(auth.account().id);
  std::vector<std::string> keys;
  for (const std::string& key : store().keys()) {
    if (key.starts_with(accountPrefix)) keys.push_back(key);
  }
  // Presence goes first, since a pass can stop at any reply; within both groups the store's order
  // stays.
  std::stable_partition(keys.begin(), keys.end(), [](const std::string& key) { return key.ends_with(kLiveSuffix); });
  // What the pass is done with goes in one write at its end, however it ends.
  std::vector<std::pair<std::string, Json>> done;
  std::exception_ptr failure;
  try {
    for (const std::string& key : keys) {
      // Read again here, because the entry may have been rewritten or removed while an earlier
      // post was awaited.
      const std::optional<Json> stored = store().get(key);
      if (!stored) continue;
      const std::optional<Entry> entry = readEntry(*stored);
      // An entry that cannot be read can never be sent nor expire: it goes,
      // so that the entries behind it are still sent.
      if (!entry || now() - entry->queued >= kEntryLifeMs) {
        if (!entry) qCWarning(lcEngineJournal) << "removed a journal entry that cannot be read";
        done.emplace_back(key, *stored);
        continue;
      }
      if (now() < entry->due) continue;
      ApiRequest request;
      request.setHeader("Authorization", "Bearer " + auth.accessToken().toStdString());
      request.extras.accountId = auth.account().id;
      QCoro::Task<ApiResponse> posting = client_.post(QLatin1String(endpoints::kContainerEngine),
                                                      QByteArray::fromStdString(encodeJson(entry->body)), request);
      const ApiResponse answer = co_await std::move(posting);
      if (life.expired()) co_return;
      const std::optional<Json> body = RouteContainers::objectBody(answer);
      // The service rejects the report itself, so sending it again would not help and it is
      // settled like an accepted one. A 403 or 422 with another detail leaves the entry waiting.
      const bool refused = (answer.status == 403 || answer.status == 422) && body &&
                           textMember(*body, "detail") == "invalid_brio_engine_report";
      if (answer.status == 204 || refused) {
        // The value as posted goes along, for removeUnchanged to compare with what is stored by
        // then.
        done.emplace_back(key, *stored);
        continue;
      }
      const std::int64_t seconds = headerIntegerSaturating(answer.header("retry-after")).value_or(kDefaultRetrySeconds);
      // The wait holds back the whole journal, not just this entry, hence the break. A header of 5
      // waits 15 s, one of 200,000 waits 86,400 s.
      nextFlushAt_ = now() + std::clamp(seconds, kMinRetrySeconds, kMaxRetrySeconds) * 1000;
      break;
    }
  } catch (...) {
    // Held back because a handler cannot co_await, and the entries already settled must still be
    // removed or they would be posted twice. Rethrown afterwards so that flush sets its error
    // pause.
    failure = std::current_exception();
  }
  if (!done.empty()) {
    QCoro::Task<> removing = removeUnchanged(std::move(done));
    co_await std::move(removing);
    if (life.expired()) co_return;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kalo::app
