/*
 * Binds the model to one account and network and carries route snapshots between the service,
 * memory and the preferences store. setNetwork derives a salted key for the network, restores what
 * is kept under it and raises networkGeneration_. getSnapshot then runs a shared fetch, whose
 * answer ends in apply, in clearSnapshots or in a failure mark that leaves the old snapshot in
 * place. setNetwork has to come first: until it has run for the account with a usable link,
 * getSnapshot starts no fetch. Code that resumes after a wait tests life_ before touching the
 * object, then stale before changing it.
 */
#include "app/features/android_auto/routes/route_containers.h"

#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/routes/engine_telemetry.h"
#include "common/http/http_date.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace kalo::app {
namespace {

constexpr char kSaltKey[] = "kalo_route_containers_salt";
// Completed with the account id, "_" and the network key.
constexpr char kSnapshotKeyPrefix[] = "kalo_route_containers_snapshot_";
constexpr char kCountryKeyPrefix[] = "kalo_route_containers_country_";
// After a country key: the time the country was learnt.
constexpr char kCountryTimeSuffix[] = "_time";
// Between the account id and the container id of a selection.
constexpr char kSelectionInfix[] = "_container_";

std::string decimal(std::int64_t n) { return std::to_string(n); }

std::int64_t now() { return AppClock::instance().nowMs(); }

// Keys named by a network key, which the salt made: stored snapshots, the
// network's country and its time, legacy selections.
bool saltKeyed(const std::string& key) {
  // Compiled once, on first use. "kalo_route_containers_7_" plus 24 hex digits matches;
  // "kalo_route_containers_7_container_c1" does not, so selections kept by container id outlive a
  // change of salt, and so does the salt's own key.
  static const QRegularExpression pattern([] {
    auto escaped = [](const char* text) { return QRegularExpression::escape(QLatin1String(text)); };
    const QString accountAndNetwork = QStringLiteral("-?[0-9]+_[a-f0-9]{24}");
    return QStringLiteral("^(") + escaped(kSnapshotKeyPrefix) + QLatin1Char('|') + escaped(kCountryKeyPrefix) +
           QLatin1Char('|') + escaped(kRouteContainersKeyPrefix) + QLatin1Char(')') + accountAndNetwork +
           QStringLiteral("$|^") + escaped(kCountryKeyPrefix) + accountAndNetwork + escaped(kCountryTimeSuffix) +
           QLatin1Char('$');
  }());
  // The prefix test spares unrelated keys the conversion and the match. It loses nothing, because
  // the snapshot and country prefixes begin with the same text.
  return key.starts_with(kRouteContainersKeyPrefix) && pattern.match(QString::fromStdString(key)).hasMatch();
}

// A new salt, in one write with the removal of every key of an earlier one,
// of every account: none of those can be read again. Should the write fail,
// both are tried again at the next start.
void storeNewSalt(Preferences& preferences, const std::string& salt) {
  Preferences::Changes changes;
  for (const std::string& key : preferences.keys()) {
    if (saltKeyed(key)) changes.emplace_back(key, std::nullopt);
  }
  changes.emplace_back(kSaltKey, Preferences::Value(salt));
  // setNetwork has already put the salt in salt_, so this run keeps using it even when nothing was
  // written.
  preferences.apply(changes);  // a failed write is ignored
}

// "US" passes; "us", "USA" and an empty text do not. It decides whether a country from the service
// is shown and stored.
bool twoCapitals(const std::string& text) {
  return text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// Opens no store and sends nothing. instanceId_ is new for each object, so provisional network
// keys built from it are not met again in a later run. fetching_ is never null from here on;
// getSnapshot relies on that.
RouteContainers::RouteContainers(ApiClient& client, LoadHintSource* learning,
                                 std::function<std::shared_ptr<Preferences>()> preferences)
    : learning_(learning),
      client_(client),
      instanceId_(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
      openPreferences_(std::move(preferences)),
      fetching_(std::make_unique<SharedTask<std::optional<ContainerRefusal>>>()),
      flushFailures_([this](const AuthAuthenticated& auth) {
        // The callback holds a bare `this`; the call that setNetwork posts tests life_ and
        // disposed_ before running it.
        runDetached("the route history flush", [this, auth] { return flushFailures(auth); });
      }),
      flushTelemetry_([this](const AuthAuthenticated& auth) {
        runDetached("the engine journal flush", [this, auth] { return engineTelemetry().flush(auth); });
      }) {}

RouteContainers::~RouteContainers() { dispose(); }

// May run twice, since the destructor calls it again. The flag is set before the cancel, so code
// woken by the cancel already finds the model stale. Dropping the receivers of `changed` means a
// late signal reaches nobody.
void RouteContainers::dispose() {
  disposed_ = true;
  if (fetchCancel_) fetchCancel_->cancel();
  disconnect(this, &Notifier::changed, nullptr, nullptr);
}

// Calls already posted by setNetwork look the member up when they run, so they use the replacement
// too. An empty function switches that flush off.
void RouteContainers::setFlushes(Flush failures, Flush telemetry) {
  flushFailures_ = std::move(failures);
  flushTelemetry_ = std::move(telemetry);
}

// The pointer is borrowed from preferences_. Null means there is no store, and callers must test
// for it; an opener that gave null is asked again on the next call.
Preferences* RouteContainers::store() {
  if (!preferences_ && openPreferences_) preferences_ = openPreferences_();
  return preferences_.get();
}

// Broken JSON, arrays and bare values all give none, so callers can look up members without
// testing the type.
std::optional<Json> RouteContainers::objectBody(const ApiResponse& response, bool keepNumbers) {
  const std::string_view text(response.body.constData(), static_cast<std::size_t>(response.body.size()));
  std::optional<Json> body = keepNumbers ? decodeKeepingNumbers(text) : decodeJson(text);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

ApiRequest RouteContainers::options(const AuthAuthenticated& auth) {
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + auth.accessToken().toStdString());
  request.setHeader("X-KALO-Auto-Capabilities", kRouteContainerCapabilities);
  request.extras.accountId = auth.account().id;
  return request;
}

// Status and detail must both fit. A 403 with another detail gives none here, though fetchSnapshot
// still drops the snapshots for it.
std::optional<ContainerRefusal> RouteContainers::denial(const ApiResponse& response) {
  const std::optional<Json> body = objectBody(response);
  const std::optional<std::string> detail = body ? textMember(*body, "detail") : std::nullopt;
  if (response.status == 403 && detail == "inactive") {
    return ContainerRefusal(AutoAccessError(subscriptionInactiveMessage, true));
  }
  if (response.status == 409 && detail == "telegram_login_required") return ContainerRefusal(TelegramLoginRequired());
  return std::nullopt;
}

std::optional<std::int64_t> RouteContainers::responseTime(const ApiResponse& response) {
  const std::optional<std::string> date = response.header("date");
  return date ? http::parseHttpDate(*date) : std::nullopt;
}

// The closing "_" keeps account 7 from matching the keys of account 71 when keys are searched by
// this prefix.
std::string RouteContainers::snapshotPrefix() const {
  return kSnapshotKeyPrefix + decimal(accountId_.value_or(0)) + "_";
}
std::string RouteContainers::snapshotKey() const { return snapshotPrefix() + networkKey_.value_or(""); }
// Free of the network key and the salt, so one choice serves every network on which the same
// container is offered.
std::string RouteContainers::selectionKey(const std::string& containerId) const {
  return kRouteContainersKeyPrefix + decimal(accountId_.value_or(0)) + kSelectionInfix + containerId;
}
std::string RouteContainers::legacySelectionKey() const {
  return kRouteContainersKeyPrefix + decimal(accountId_.value_or(0)) + "_" + networkKey_.value_or("");
}
std::string RouteContainers::countryKey() const {
  return kCountryKeyPrefix + decimal(accountId_.value_or(0)) + "_" + networkKey_.value_or("");
}

// Unknown values are sent as null, not left out, so both members are present in every request.
Json RouteContainers::networkBody() const {
  Json body = Json::object();
  body["networkKey"] = networkKey_ ? Json(*networkKey_) : Json(nullptr);
  body["transport"] = transport_ ? Json(transport_->toStdString()) : Json(nullptr);
  return body;
}

// The generation catches what comparing keys would miss: going from network A to B and back takes
// it from 5 to 7, so an answer asked for during the first stay on A is still dropped.
bool RouteContainers::stale(const AuthAuthenticated& auth, std::int64_t generation) const {
  return disposed_ || accountId_ != auth.account().id || networkGeneration_ != generation;
}

// There is no co_await in the body, so no other work on the event loop sees the model half bound.
QCoro::Task<> RouteContainers::setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link) {
  Preferences* preferences = store();
  if (disposed_) co_return;
  if (!salt_) {
    std::optional<std::string> stored = preferences ? preferences->getString(kSaltKey) : std::nullopt;
    salt_ = stored ? *stored : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (!stored && preferences) storeNewSalt(*preferences, *salt_);
  }
  const std::int64_t account = auth.account().id;
  const bool usable = link && link->ok && !link->id.isEmpty();
  const std::optional<QString> epoch = usable ? std::optional<QString>(link->epoch()) : std::nullopt;
  if (usable) {
    // Compared with the old epoch and account, so this must stay above the assignments below. A
    // new link or account lifts the wait between flushes.
    if (epoch != linkEpoch_ || accountId_ != account) flushNotBefore_.reset();
    // Right after this call, once it has bound the model to `auth`.
    const std::weak_ptr<int> life = life_;
    // Two tasks: one that fails does not hold the other back.
    for (Flush RouteContainers::*flush : {&RouteContainers::flushFailures_, &RouteContainers::flushTelemetry_}) {
      QMetaObject::invokeMethod(
          this,
          [this, life, auth, flush] {
            if (!life.expired() && !disposed_ && this->*flush) (this->*flush)(auth);
          },
          Qt::QueuedConnection);
    }
  }
  // Flushes are posted even for an unchanged link, but the generation, the snapshot and a running
  // fetch stay as they are. The first call gets past this because accountId_ is still empty.
  if (epoch == linkEpoch_ && accountId_ == account) co_return;

  serverUnavailable_ = false;
  networkCountry_.reset();
  // Snapshots and availability belong to the account, so they survive a change of network alone.
  if (accountId_ != account) {
    snapshots_.clear();
    available_.reset();
  }
  accountId_ = account;
  linkEpoch_ = epoch;
  // The new task is not running, so the next getSnapshot starts a fetch for the new network and
  // does not join the cancelled one.
  if (fetchCancel_) fetchCancel_->cancel();
  fetchCancel_.reset();
  fetching_ = std::make_unique<SharedTask<std::optional<ContainerRefusal>>>();  // the old fetch is forgotten
  ++networkGeneration_;

  transport_ = usable ? std::optional<QString>(link->transport) : std::nullopt;
  const bool provisional = usable && link->id.startsWith(QStringLiteral("provisional/"));
  // A provisional link gets a key that holds only for this object and epoch, so nothing is stored
  // under it.
  persistent_ = usable && !provisional;
  networkKey_.reset();
  if (usable) {
    const std::string place = provisional ? instanceId_ + "/" + epoch->toStdString() : link->id.toStdString();
    // saltKeyed expects 24 lower-case hex digits here; a key of another form would be left behind
    // when the salt changes.
    networkKey_ = qualityId(*salt_ + "/" + decimal(account) + "/" + link->transport.toStdString() + "/" + place);
  }

  if (persistent_ && preferences) {
    const std::optional<Preferences::Value> time = preferences->get(countryKey() + kCountryTimeSuffix);
    const std::int64_t at = time ? exactInteger(*time).value_or(0) : 0;
    const std::int64_t current = now();
    // A country learnt 5 h ago is used, one exactly 6 h old is not. Times less than 6 h ahead pass
    // as well, which tolerates a clock that was set back. A missing or unreadable time counts as 0
    // and falls outside.
    if (at > current - kCountryWindowMs && at < current + kCountryWindowMs) {
      if (std::optional<std::string> code = preferences->getString(countryKey())) {
        networkCountry_ = QString::fromStdString(*code);
      }
    }
  }

  snapshot_.reset();
  if (networkKey_) {
    auto found =
        std::find_if(snapshots_.begin(), snapshots_.end(), [&](const auto& e) { return e.first == *networkKey_; });
    if (found != snapshots_.end()) {
      snapshot_ = found->second;
    } else if (persistent_) {
      // The restored snapshot does not enter snapshots_; coming back to this network reads the
      // store again until a fetch has applied one.
      snapshot_ = restoreSnapshot();
    }
  }
  refreshFailed_ = false;
  // Matches the stored choice against snapshot_, so it has to follow the restore above.
  restoreSelection();
  emit changed();
}

QCoro::Task<std::optional<ContainerRefusal>> RouteContainers::getSnapshot(AuthAuthenticated auth, bool check) {
  // While a fetch runs, the call goes to the shared task whatever `check` says, so a forced check
  // starts no second request.
  if (!fetching_->running()) {
    const bool wanted =
        !disposed_ && accountId_ == auth.account().id && networkKey_ && (check || !snapshot_ || !snapshot_->fresh());
    // None means only that there is no refusal, not that a snapshot exists; callers read
    // snapshot() and refreshFailed() for that.
    if (!wanted) co_return std::nullopt;
    fetchCancel_ = CancelToken();
  }
  // The task object, not a temporary in the co_await (g++ 12).
  const std::int64_t generation = networkGeneration_;
  const CancelToken token = fetchCancel_.value_or(CancelToken());
  const std::function<QCoro::Task<std::optional<ContainerRefusal>>()> start = [this, auth, generation, token] {
    return runFetch(auth, generation, token);
  };
  std::optional<ContainerRefusal> refusal = co_await fetching_->run(start);
  co_return refusal;
}

QCoro::Task<std::optional<ContainerRefusal>> RouteContainers::runFetch(AuthAuthenticated auth, std::int64_t generation,
                                                                       CancelToken token) {
  // Copied before the wait, because afterwards `this` may be gone and only locals can be read
  // until the copy is tested.
  const std::weak_ptr<int> life = life_;
  std::optional<ContainerRefusal> refusal = co_await fetchSnapshot(auth, generation, token);
  // The token and the fetch are forgotten when they are still the current ones.
  if (!life.expired() && fetchCancel_ && fetchCancel_->source() == token.source()) fetchCancel_.reset();
  co_return refusal;
}

QCoro::Task<std::optional<ContainerRefusal>> RouteContainers::fetchSnapshot(AuthAuthenticated auth,
                                                                            std::int64_t generation,
                                                                            CancelToken token) {
  const std::weak_ptr<int> life = life_;
  Preferences* preferences = store();
  if (stale(auth, generation)) co_return std::nullopt;
  ApiRequest request = options(auth);
  request.cancelToken = token;
  const QByteArray body = QByteArray::fromStdString(encodeJson(networkBody()));
  std::optional<ApiResponse> answer;
  bool noAnswer = false;
  try {
    answer = co_await client_.post(QLatin1String(endpoints::kContainer), body, std::move(request));
  } catch (const HttpClientError& error) {
    // True only when the request ended without a response and was not cancelled, which is taken as
    // the service being out of reach.
    noAnswer = !error.response() && error.type() != HttpClientError::Type::cancelled;
  } catch (const std::exception&) {
    noAnswer = false;
  }
  // Must come before stale, which reads members.
  if (life.expired()) co_return std::nullopt;
  // Marks the failure but keeps the snapshot and the selection, so known routes stay usable. For a
  // stale fetch it does nothing, as the flags now describe another network.
  const auto failed = [&](bool withoutAnswer) {
    if (stale(auth, generation)) return;
    serverUnavailable_ = withoutAnswer;
    refreshFailed_ = true;
    emit changed();
  };
  if (!answer) {
    failed(noAnswer);
    co_return std::nullopt;
  }
  if (stale(auth, generation)) co_return std::nullopt;

  std::optional<ContainerRefusal> refusal = denial(*answer);
  // A gateway status counts as out of reach although an answer came; a 500 does not, and any other
  // answer clears the flag.
  serverUnavailable_ = answer->status == 502 || answer->status == 503 || answer->status == 504;
  const std::optional<Json> decoded = objectBody(*answer);
  const Json* shadowValue = decoded ? member(*decoded, "shadow") : nullptr;
  const bool shadow = shadowValue != nullptr && shadowValue->is_boolean() && shadowValue->get<bool>();
  // Shadow outranks the status: a 403 "inactive" with shadow true is handled as no route
  // containers for the account, and the refusal is dropped.
  if (answer->status == 404 || shadow) {
    available_ = false;
    refreshFailed_ = false;
    clearSnapshots();
    refusal.reset();
  } else if (answer->status == 200) {
    std::optional<RouteSnapshot> snapshot =
        decoded ? RouteSnapshot::decode(*decoded, responseTime(*answer)) : std::nullopt;
    // A 200 whose body cannot be decoded is a failed refresh, so the earlier snapshot stays.
    if (!snapshot) {
      failed(false);
      co_return std::nullopt;
    }
    available_ = true;
    if (const std::optional<std::string> country = textMember(*decoded, "networkCountry");
        country && twoCapitals(*country)) {
      networkCountry_ = QString::fromStdString(*country);
      // Both keys are needed, since setNetwork ignores a code without a recent time.
      if (persistent_ && preferences) {
        preferences->set(countryKey(), *country);
        preferences->set(countryKey() + kCountryTimeSuffix, now());
      }
      if (stale(auth, generation)) co_return std::nullopt;
    }
    apply(std::move(*snapshot));
    refusal.reset();
  } else {
    // A refusal, a 401 or any 403 takes the routes away. Other statuses, such as 429 or 500, keep
    // them and only mark the refresh as failed.
    if (refusal || answer->status == 401 || answer->status == 403) {
      invalidateLease();
      if (stale(auth, generation)) co_return std::nullopt;
      clearSnapshots();
    }
    if (!stale(auth, generation)) refreshFailed_ = true;
  }
  if (stale(auth, generation)) co_return std::nullopt;
  emit changed();
  co_return refusal;
}

void RouteContainers::apply(RouteSnapshot snapshot) {
  // Removing the old entry before appending keeps one entry per network and makes this one the
  // newest. The 49th network then pushes out the front, which is the oldest.
  snapshots_.erase(std::remove_if(snapshots_.begin(), snapshots_.end(),
                                  [&](const auto& e) { return e.first == networkKey_.value_or(""); }),
                   snapshots_.end());
  snapshots_.emplace_back(networkKey_.value_or(""), snapshot);
  if (snapshots_.size() > kMaxSnapshots) snapshots_.erase(snapshots_.begin());
  snapshot_ = snapshot;
  restoreSelection();
  Preferences* preferences = store();
  // A choice found only under the legacy key is copied to the container's key here, so it also
  // applies on other networks with that container.
  if (selected_ && preferences && !preferences->getString(selectionKey(snapshot.containerId()))) {
    preferences->set(selectionKey(snapshot.containerId()), selected_->selectionText());
  }
  if (disposed_) return;
  refreshFailed_ = false;
  persistSnapshot(snapshot);
}

void RouteContainers::persistSnapshot(const RouteSnapshot& snapshot) {
  Preferences* preferences = store();
  if (!persistent_ || !preferences) return;
  const std::string key = snapshotKey();
  // Without confirmed routes an earlier stored record is removed too, so a restart cannot bring
  // back routes that no longer hold; the copy in memory stays.
  if (snapshot.confirmedRoutes().empty()) {
    preferences->remove(key);
    return;
  }
  // Only a new key can exceed the limit; an existing one is overwritten. The record dropped is the
  // first that keys() lists, with no comparison of age.
  if (!preferences->get(key)) {
    std::vector<std::string> stored;
    for (const std::string& existing : preferences->keys()) {
      if (existing.starts_with(snapshotPrefix())) stored.push_back(existing);
    }
    if (stored.size() >= kMaxSnapshots) preferences->remove(stored.front());
  }
  preferences->set(key, encodeJson(snapshot.stored(now())));
}

std::optional<RouteSnapshot> RouteContainers::restoreSnapshot() {
  Preferences* preferences = store();
  if (!preferences) return std::nullopt;
  const std::optional<std::string> text = preferences->getString(snapshotKey());
  const std::optional<Json> stored = text ? decodeJson(*text) : std::nullopt;
  if (!stored || !stored->is_object()) return std::nullopt;
  const std::optional<std::int64_t> cachedAt = integerMember(*stored, "cachedAt");
  if (!cachedAt) return std::nullopt;
  // Compared with bounds taken from the clock: a stored time far off either
  // way cannot overflow a subtraction.
  const std::int64_t at = now();
  // Exactly 30 days old still passes. Unlike the country's time, one even 1 ms ahead of the clock
  // is rejected.
  if (*cachedAt > at || *cachedAt < at - kStoredSnapshotWindowMs) return std::nullopt;
  return RouteSnapshot::decode(*stored);
}

// Covers every network of the current account, in memory and in the store. Stored selections stay,
// so the choice returns when a later snapshot offers its route again.
void RouteContainers::clearSnapshots() {
  snapshot_.reset();
  selected_.reset();
  snapshots_.clear();
  Preferences* preferences = store();
  if (!preferences) return;
  for (const std::string& key : preferences->keys()) {
    if (key.starts_with(snapshotPrefix())) preferences->remove(key);
  }
}

// A stored choice that the snapshot does not offer leaves selected_ empty but is not erased. The
// container's key wins over the legacy one, which is read only when the first is absent.
void RouteContainers::restoreSelection() {
  selected_.reset();
  Preferences* preferences = store();
  if (!snapshot_ || !preferences) return;
  std::optional<std::string> text = preferences->getString(selectionKey(snapshot_->containerId()));
  if (!text) text = preferences->getString(legacySelectionKey());
  if (!text) return;
  for (const ContainerRoute& route : snapshot_->advancedRoutes()) {
    if (route.selectionText() == *text) {
      selected_ = route;
      return;
    }
  }
}

// The fallback to the first route is neither remembered nor stored, so it can change with the next
// snapshot.
std::optional<ContainerRoute> RouteContainers::advancedSelection() const {
  if (selected_) return selected_;
  if (snapshot_) {
    std::vector<ContainerRoute> routes = snapshot_->advancedRoutes();
    if (!routes.empty()) return routes.front();
  }
  return std::nullopt;
}

}  // namespace kalo::app
