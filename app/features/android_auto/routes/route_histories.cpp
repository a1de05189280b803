// What route containers report back: the outcome of a connection or probe,
// the failure records and the attempt history kept until the service takes
// them, and the cellular probe budget.
#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/routes/engine_telemetry.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "common/crypto/sha256.h"

#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <charconv>
#include <limits>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcRouteHistory, "kalo.routes.history")

constexpr std::int64_t kMaxOutcomeLatencyMs = 120'000;
constexpr std::int64_t kCellularWindowMs = 86'400'000;
constexpr std::int64_t kFailureRetryDefaultSeconds = 60;
constexpr std::int64_t kFailureRetryMinSeconds = 30;
constexpr std::int64_t kFailureRetryMaxSeconds = 86'400;
constexpr std::int64_t kFutureSlackMs = 86'400'000;  // how far ahead a stored time may lie

std::int64_t now() { return AppClock::instance().nowMs(); }

std::string decimal(std::int64_t n) { return std::to_string(n); }

// A whole decimal text (an optional minus, digits) as a number.
std::optional<std::int64_t> decimalText(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::vector<std::string> keysWithPrefix(const Preferences& store, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& key : store.keys()) {
    if (key.starts_with(prefix)) out.push_back(key);
  }
  return out;
}

// Completed with the account id, "_" and a hash of the failure.
constexpr char kFailureKeyPrefix[] = "brio_failure_";
// Completed with the account id: the cellular probes of the last day.
constexpr char kProbeTimesKeyPrefix[] = "kalo_route_containers_probe_times_";
// Completed with the account id, the device id and generation, the time
// and the event id, each after "_".
constexpr char kAttemptKeyPrefix[] = "brio_attempt_";

std::string failurePrefix(std::int64_t account) { return kFailureKeyPrefix + decimal(account) + "_"; }

std::string probeTimesKey(std::int64_t account) { return kProbeTimesKeyPrefix + decimal(account); }

QCoro::Task<> nothing() { co_return; }

}  // namespace

std::optional<std::string> RouteContainers::historyPrefix(const AuthAuthenticated& auth) const {
  const std::optional<DeviceIdentity> device = MobileLease::device(auth);
  if (!device) return std::nullopt;
  return kAttemptKeyPrefix + decimal(auth.account().id) + "_" + decimal(device->id) + "_" +
         decimal(device->generation) + "_";
}

BrioEngineTelemetry& RouteContainers::engineTelemetry() {
  if (!telemetry_) telemetry_ = std::make_unique<BrioEngineTelemetry>(client_, openPreferences_);
  return *telemetry_;
}

QCoro::Task<bool> RouteContainers::confirm(AuthAuthenticated auth, ContainerConnection connection,
                                           ConfirmReport report) {
  const std::weak_ptr<int> life = life_;
  if (connection.failureReceipt && (report.routeFailed || report.probePassed == false)) {
    QCoro::Task<bool> saving = saveFailure(auth, connection, report.routeFailed ? "health" : "probe", report.routeId);
    if (co_await std::move(saving)) co_return true;
    if (life.expired()) co_return false;
  }
  const char* outcome = report.probePassed   ? (*report.probePassed ? "probe_success" : "probe_failure")
                        : report.routeFailed ? "route_failure"
                                             : "success";
  Json body = Json::object();
  body["ticket"] = connection.ticket;
  body["routeId"] = report.routeId;
  body["outcome"] = outcome;
  if (report.latencyMs && *report.latencyMs >= 1 && *report.latencyMs <= kMaxOutcomeLatencyMs) {
    body["latencyMs"] = *report.latencyMs;
  }
  if (report.bps) body["bps"] = *report.bps;
  if (snapshot_ && snapshot_->probeCountrySupported() && report.probePassed == true && report.probeCountry) {
    body["probeCountry"] = *report.probeCountry;
  }
  try {
    QCoro::Task<ApiResponse> posting = client_.post(QLatin1String(endpoints::kContainerOutcome),
                                                    QByteArray::fromStdString(encodeJson(body)), options(auth));
    const ApiResponse answer = co_await std::move(posting);
    co_return answer.status == 204;
  } catch (const std::exception& error) {
    qCInfo(lcRouteHistory) << "the outcome was not reported:" << error.what();
  }
  co_return false;
}

QCoro::Task<bool> RouteContainers::saveFailure(AuthAuthenticated auth, ContainerConnection connection,
                                               std::string phase, std::optional<std::string> routeId) {
  if (!connection.failureReceipt || !connection.attemptIssuedAt) co_return false;
  Preferences* preferences = store();
  if (preferences == nullptr) co_return false;
  const std::string key = failurePrefix(auth.account().id) +
                          crypto::sha256Hex(*connection.failureReceipt + "|" + phase + "|" + routeId.value_or(""));
  if (!preferences->get(key)) {
    const std::int64_t ageSeconds = (AppClock::instance().monotonicMs() - connection.madeAtMs) / 1000;
    Json record = Json::object();
    record["receipt"] = *connection.failureReceipt;
    record["phase"] = phase;
    if (routeId) record["routeId"] = *routeId;
    record["measuredAt"] = *connection.attemptIssuedAt + ageSeconds;
    if (!preferences->set(key, encodeJson(record))) co_return false;
  }
  runDetached("the route history flush", [this, auth] { return flushFailures(auth); });
  co_return true;
}

QCoro::Task<> RouteContainers::note(AuthAuthenticated auth, std::string attemptId, std::string stage,
                                    AttemptNote extra) {
  const std::optional<std::string> prefix = historyPrefix(auth);
  if (!prefix || attemptId.empty()) co_return;
  const bool sameAccount = accountId_ == auth.account().id;
  Json record = Json::object();
  const std::string eventId = extra.eventId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
  record["eventId"] = eventId;
  record["attempt"] = attemptId;
  record["measuredAt"] = extra.measuredAt.value_or(now() / 1000);
  if (extra.route) record["routeId"] = *extra.route;
  record["stage"] = stage;
  record["transport"] = sameAccount && transport_ ? transport_->toStdString() : std::string("unknown");
  if (sameAccount && networkKey_) record["networkKey"] = *networkKey_;
  if (extra.reason) record["reason"] = *extra.reason;

  Preferences* preferences = store();
  if (preferences == nullptr) co_return;
  const std::int64_t at = now();
  // A time more than a day ahead (a clock set back, a damaged key) reads as
  // 0: it would keep its record past the week and put every later record
  // after it. So does the largest time, which has no successor.
  const auto writtenAt = [&](const std::string& key) -> std::int64_t {
    const std::string_view rest = std::string_view(key).substr(prefix->size());
    const std::optional<std::int64_t> time = decimalText(rest.substr(0, rest.find('_')));
    if (!time || *time > at + kFutureSlackMs || *time == std::numeric_limits<std::int64_t>::max()) return 0;
    return *time;
  };
  // Oldest first by the time they read as, not by their text: a time of
  // more digits, or one that reads as 0, would sort apart from its place.
  std::vector<std::pair<std::int64_t, std::string>> keys;
  for (std::string& key : keysWithPrefix(*preferences, *prefix)) {
    const std::int64_t time = writtenAt(key);
    keys.emplace_back(time, std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  // Keep what is younger than seven days, and room for this record among
  // the newest 128; the removals and the record go in one write.
  Preferences::Changes changes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].first >= at - kAttemptRecordLifeMs && keys.size() - i < kMaxAttemptRecords) break;
    changes.emplace_back(keys[i].second, std::nullopt);
  }
  // Records sort by their time of writing; one written in the same
  // millisecond as the newest goes a millisecond after it, so that the
  // stages keep their order.
  const std::int64_t written = keys.empty() ? at : std::max(at, keys.back().first + 1);
  changes.emplace_back(*prefix + decimal(written) + "_" + eventId, Preferences::Value(encodeJson(record)));
  preferences->apply(changes);  // what a failed write left is tidied by the next note
  if (!disposed_ && sameAccount) {
    runDetached("the route history flush", [this, auth] { return flushFailures(auth); });
  }
}

QCoro::Task<bool> RouteContainers::reserveCellularProbe(std::int64_t generation, bool allowed, AuthAuthenticated auth) {
  if (!allowed || disposed_ || accountId_ != auth.account().id || generation != networkGeneration_) co_return false;
  Preferences* preferences = store();
  // Without a transport there is no pause to look up, and so no probe.
  if (preferences == nullptr || !transport_) co_return false;
  const std::int64_t at = now();
  const std::optional<Preferences::Value> pause = preferences->get(probePauseKey());
  if (at < (pause ? exactInteger(*pause).value_or(0) : 0)) co_return false;
  if (*transport_ != QLatin1String("cellular")) co_return true;

  const std::string key = probeTimesKey(*accountId_);
  Preferences::Value kept = Preferences::Value::array();
  if (const std::optional<Preferences::Value> stored = preferences->get(key); stored && stored->is_array()) {
    for (const Preferences::Value& item : *stored) {
      const std::optional<std::int64_t> time = item.is_string() ? decimalText(item.get<std::string>()) : std::nullopt;
      if (time && *time > at - kCellularWindowMs) kept.push_back(decimal(*time));
    }
  }
  if (kept.size() >= kCellularProbesPerDay) co_return false;
  kept.push_back(decimal(at));
  co_return preferences->set(key, std::move(kept));
}

QCoro::Task<> RouteContainers::flushFailures(AuthAuthenticated auth) {
  const auto drain = [this, auth] { return drainFailures(auth); };
  if (flushing_.running()) return flushing_.run(drain);  // joins the flush in flight
  if (!disposed_ && accountId_ == auth.account().id && (!flushNotBefore_ || *flushNotBefore_ <= now())) {
    flushNotBefore_ = now() + kFlushGapMs;
    return flushing_.run(drain);
  }
  return nothing();
}

QCoro::Task<> RouteContainers::drainFailures(AuthAuthenticated auth) {
  const std::weak_ptr<int> life = life_;
  Preferences* preferences = nullptr;
  // The records the pass is done with go in one write at its end, however
  // it ends.
  std::vector<std::string> done;
  try {
    QCoro::Task<std::vector<std::string>> attempts = drainAttempts(auth);
    done = co_await std::move(attempts);
    preferences = life.expired() ? nullptr : store();
    if (preferences == nullptr) co_return;
    std::vector<std::string> keys = keysWithPrefix(*preferences, failurePrefix(auth.account().id));
    if (keys.size() > kFailureBatch) keys.resize(kFailureBatch);
    for (const std::string& key : keys) {
      if (disposed_ || accountId_ != auth.account().id) break;
      if (!preferences->get(key)) continue;
      const std::optional<std::string> text = preferences->getString(key);
      // A record that is no text of a JSON object could never be taken, and
      // would hold back every record behind it.
      if (const std::optional<Json> record = text ? decodeJson(*text) : std::nullopt; !record || !record->is_object()) {
        qCWarning(lcRouteHistory) << "removed a failure record that cannot be read";
        done.push_back(key);
        continue;
      }
      QCoro::Task<ApiResponse> posting = client_.post(QLatin1String(endpoints::kContainerFailureHistory),
                                                      QByteArray::fromStdString(*text), options(auth));
      const ApiResponse answer = co_await std::move(posting);
      if (life.expired()) co_return;
      const std::optional<Json> body = objectBody(answer);
      const std::optional<std::string> detail = body ? textMember(*body, "detail") : std::nullopt;
      if (answer.status == 204 || (answer.status == 403 && detail == "failure_receipt_invalid") ||
          (answer.status == 422 && detail == "invalid_failure")) {
        done.push_back(key);
        continue;
      }
      if (answer.status == 429) {
        const std::int64_t seconds =
            headerIntegerSaturating(answer.header("retry-after")).value_or(kFailureRetryDefaultSeconds);
        flushNotBefore_ =
            now() + std::clamp(seconds, kFailureRetryMinSeconds, kFailureRetryMaxSeconds) * std::int64_t{1000};
      }
      break;
    }
  } catch (const std::exception& error) {
    qCInfo(lcRouteHistory) << "the failure history was not sent:" << error.what();
  }
  if (preferences != nullptr && !life.expired()) removeKeys(*preferences, done);
}

QCoro::Task<std::vector<std::string>> RouteContainers::drainAttempts(AuthAuthenticated auth) {
  const std::weak_ptr<int> life = life_;
  const std::optional<std::string> prefix = historyPrefix(auth);
  const std::optional<DeviceIdentity> device = MobileLease::device(auth);
  Preferences* preferences = store();
  if (!prefix || !device || !snapshot_ || !snapshot_->attemptHistory() || preferences == nullptr) co_return {};
  std::vector<std::string> keys = keysWithPrefix(*preferences, *prefix);
  std::sort(keys.begin(), keys.end());
  if (keys.size() > kAttemptBatch) keys.resize(kAttemptBatch);
  if (keys.empty()) co_return {};
  Json events = Json::array();
  for (const std::string& key : keys) {
    // A record that does not decode is left out and goes with its batch.
    const std::optional<std::string> text = preferences->getString(key);
    std::optional<Json> event = text ? decodeJson(*text) : std::nullopt;
    if (event && event->is_object()) events.push_back(std::move(*event));
  }
  bool sent = events.empty();
  try {
    if (!sent) {
      Json body = Json::object();
      body["device"] = device->id;
      body["generation"] = device->generation;
      body["events"] = std::move(events);
      QCoro::Task<ApiResponse> posting = client_.post(QLatin1String(endpoints::kContainerAttemptHistory),
                                                      QByteArray::fromStdString(encodeJson(body)), options(auth));
      const ApiResponse answer = co_await std::move(posting);
      if (life.expired()) co_return {};
      sent = answer.status == 204;
      if (answer.status == 429) flushNotBefore_ = retryAt(answer.header("retry-after"), now());
    }
  } catch (const std::exception& error) {
    qCInfo(lcRouteHistory) << "the attempt history was not sent:" << error.what();
  }
  // Removed with the failures the pass delivers, in one write.
  if (!sent) co_return {};
  co_return keys;
}

void RouteContainers::removeKeys(Preferences& preferences, const std::vector<std::string>& keys) {
  Preferences::Changes changes;
  for (const std::string& key : keys) changes.emplace_back(key, std::nullopt);
  QString error;
  // Whatever stays is sent again by a later flush.
  if (!preferences.apply(changes, &error)) qCWarning(lcRouteHistory) << "delivered records stay:" << error;
}

}  // namespace kalo::app
