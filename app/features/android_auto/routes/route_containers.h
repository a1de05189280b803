#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/connection/auto_profile.h"
#include "app/features/android_auto/quality/quality_values.h"
#include "app/features/android_auto/routes/route_snapshot.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kalo::app {

class ApiClient;
class BrioEngineTelemetry;
struct ApiResponse;
class LoadHintSource;
class Preferences;
struct ApiRequest;

// The start of the route containers' own stored keys (salt, snapshots,
// countries, selections, probe pause and times). With the account id and
// "_" after it, it begins that account's selections.
inline constexpr char kRouteContainersKeyPrefix[] = "kalo_route_containers_";

inline constexpr char kRouteContainerCapabilities[] =
    "containers-v1, confirmed-advance-v1, route-info-v1, ss-v1, failure-history-v1, engine-v1, sticky-auto-v1, "
    "awg31-v1, container-load-v1, template-probes-v1, automatic-probes-v1";

// The service's refusal of the account, handed to the caller as a value.
using ContainerRefusal = std::variant<AutoAccessError, TelegramLoginRequired>;

// The service found no route for this network, for an automatic connect.
class ContainerRoutesUnavailable : public AutoAccessError {
 public:
  ContainerRoutesUnavailable();
};

// A connection the service made for the current network.
struct ContainerConnection {
  AutoProfile profile;
  std::string ticket;
  std::string containerId;                                // of the snapshot the request named
  std::int64_t networkGeneration;                         // of the model when the connect began
  std::vector<std::pair<std::string, std::string>> tags;  // route tag -> route id, in the answer's order
  std::optional<ContainerRoute> selected;                 // the Advanced-mode route asked for
  std::optional<std::string> failureReceipt;
  std::optional<std::int64_t> attemptIssuedAt;  // seconds since the epoch
  std::int64_t madeAtMs = 0;                    // monotonic, for its age
};

// What `confirm` reports of a connection or probe.
struct ConfirmReport {
  std::string routeId;
  std::optional<std::int64_t> latencyMs{};
  std::optional<std::int64_t> bps{};
  std::optional<std::string> probeCountry{};
  std::optional<bool> probePassed{};  // set for probes
  bool routeFailed = false;
};

// What a caller of `note` may fix; the rest is filled in.
struct AttemptNote {
  std::optional<std::string> eventId{};
  std::optional<std::int64_t> measuredAt{};  // seconds since the epoch
  std::optional<std::string> reason{};
  std::optional<std::string> route{};
};

// What a connect asks for; all optional.
struct ConnectRequest {
  std::optional<std::string> attemptId{};
  bool directProviderCheck = false;  // sent direct, never through the tunnel
  std::optional<std::vector<std::string>> keep{};
  std::optional<std::string> probe{};  // a route id of the snapshot's probe routes
  std::optional<ContainerRoute> selected{};
};

// The route containers of one account: the service's routes per network,
// fetched one snapshot at a time, kept in memory and in the preferences
// store, with the route remembered for Advanced mode. The home screen
// tells it the current network and redraws on `changed`. Everything runs
// on the event loop; an operation that finds the model disposed, bound to
// another account or on another network after a wait changes nothing more.
class RouteContainers : public Notifier {
 public:
  using Flush = std::function<void(const AuthAuthenticated&)>;

  static constexpr std::size_t kMaxSnapshots = 48;                        // in memory, and stored per account
  static constexpr std::size_t kMaxSelections = 48;                       // stored per account
  static constexpr std::int64_t kCountryWindowMs = 21'600'000;            // 6 h
  static constexpr std::int64_t kStoredSnapshotWindowMs = 2'592'000'000;  // 30 days

  // `preferences` gives the store, asked on first use; none leaves every
  // stored value out. `learning` may be null.
  RouteContainers(ApiClient& client, LoadHintSource* learning,
                  std::function<std::shared_ptr<Preferences>()> preferences);
  ~RouteContainers() override;

  // Every later operation stops at its next check; the fetch in flight is
  // cancelled.
  void dispose();

  // Binds the model to the account and to the link (none: unreadable).
  QCoro::Task<> setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link);
  // The current network's snapshot, fetched when there is none, it is no
  // longer fresh or `check` asks. Completes with the service's refusal or
  // none; no other failure escapes.
  QCoro::Task<std::optional<ContainerRefusal>> getSnapshot(AuthAuthenticated auth, bool check = false);

  // A connection for the current network: automatic, the selected route,
  // or a probe of one route. None when nothing may be sent or the answer
  // does not fit; the service's refusals are thrown (AutoAccessError,
  // ContainerRoutesUnavailable, TelegramLoginRequired).
  QCoro::Task<std::optional<ContainerConnection>> connect(AuthAuthenticated auth, ConnectRequest request = {});
  // Remembers an Advanced-mode route of the current snapshot.
  QCoro::Task<> select(ContainerRoute route, std::int64_t generation, std::string revision);
  // The route to ask for when the connection's Advanced-mode route is renewed.
  std::optional<ContainerRoute> selectionForHandover(const ContainerConnection& connection) const;
  // This install has no route containers for the account.
  bool unavailableFor(const AuthAuthenticated& auth) const {
    return available_ == false && accountId_ == auth.account().id;
  }
  // Until when to wait after a Retry-After of `header`, in ms since the epoch.
  static std::int64_t retryAt(const std::optional<std::string>& header, std::int64_t nowMs);
  static constexpr std::chrono::seconds kUpdateInterval{600};

  // The remembered Advanced-mode route, else the first Advanced route.
  std::optional<ContainerRoute> advancedSelection() const;

  // The outcome of a connection or probe: true when the service accepted
  // it or it was kept as a failure record.
  QCoro::Task<bool> confirm(AuthAuthenticated auth, ContainerConnection connection, ConfirmReport report);
  // Keeps a failure record of a connection with a failure receipt until
  // the service takes it: true when it is stored (now or before).
  QCoro::Task<bool> saveFailure(AuthAuthenticated auth, ContainerConnection connection, std::string phase,
                                std::optional<std::string> routeId);
  // Adds a stage of a connection attempt to the attempt history. Never fails.
  QCoro::Task<> note(AuthAuthenticated auth, std::string attemptId, std::string stage, AttemptNote extra = {});
  // Whether a probe may be sent now; on cellular it takes one of the eight
  // probes of 24 h.
  QCoro::Task<bool> reserveCellularProbe(std::int64_t generation, bool allowed, AuthAuthenticated auth);
  // Sends the attempt and failure histories: the flush in flight, or
  // nothing when none may start yet. Never fails.
  QCoro::Task<> flushFailures(AuthAuthenticated auth);
  // The engine telemetry journal, made on first use.
  BrioEngineTelemetry& engineTelemetry();

  // The offline lease (route_offline.cpp). The lease profile for the
  // current network when the service is out of reach (or `afterNetworkError`)
  // on cellular; none otherwise or when the model moved on while it was read.
  QCoro::Task<std::optional<AutoProfile>> offline(AuthAuthenticated auth, bool afterNetworkError = false);
  // Makes the connection started from lease `profile` the active lease
  // record, in memory and in the preferences store (a failed write is
  // ignored). A profile without a route revision or routes gives none.
  void rememberOffline(const AuthAuthenticated& auth, const std::string& attemptId, const AutoProfile& profile);
  // Adds the engine's route events of the active lease connection, read
  // from the statistics `stats`, to the attempt history, each once. Never
  // fails.
  QCoro::Task<> offlineEvents(AuthAuthenticated auth, std::optional<std::string> attemptId, std::optional<Json> stats);

  // Replaces the flushes run after every setNetwork with a usable link
  // (posted to the event loop); by default the histories' and the journal's.
  void setFlushes(Flush failures, Flush telemetry);

  static constexpr std::size_t kMaxAttemptRecords = 128;
  static constexpr std::int64_t kAttemptRecordLifeMs = 604'800'000;  // 7 days
  static constexpr std::size_t kAttemptBatch = 16;
  static constexpr std::size_t kFailureBatch = 8;
  static constexpr std::size_t kCellularProbesPerDay = 8;
  static constexpr std::int64_t kFlushGapMs = 30'000;

  // Read by the home screen and the other parts of route containers.
  std::optional<std::int64_t> accountId() const { return accountId_; }
  std::int64_t networkGeneration() const { return networkGeneration_; }
  bool disposed() const { return disposed_; }
  const std::optional<RouteSnapshot>& snapshot() const { return snapshot_; }
  const std::optional<QString>& transport() const { return transport_; }
  const std::optional<std::string>& networkKey() const { return networkKey_; }
  std::optional<bool> available() const { return available_; }
  bool refreshFailed() const { return refreshFailed_; }
  bool serverUnavailable() const { return serverUnavailable_; }
  const std::optional<QString>& networkCountry() const { return networkCountry_; }

  // The options of every route-container request for `auth`.
  static ApiRequest options(const AuthAuthenticated& auth);
  // The refusal an answer carries: 403 "inactive", 409
  // "telegram_login_required"; none for anything else.
  static std::optional<ContainerRefusal> denial(const ApiResponse& response);
  // The answer's date header in seconds since the epoch.
  static std::optional<std::int64_t> responseTime(const ApiResponse& response);
  // The answer's body when it is a JSON object; with `keepNumbers`, read by
  // decodeKeepingNumbers, for an answer that carries a profile to pass on.
  static std::optional<Json> objectBody(const ApiResponse& response, bool keepNumbers = false);

 private:
  QCoro::Task<std::optional<ContainerRefusal>> fetchSnapshot(AuthAuthenticated auth, std::int64_t generation,
                                                             CancelToken token);
  QCoro::Task<std::optional<ContainerRefusal>> runFetch(AuthAuthenticated auth, std::int64_t generation,
                                                        CancelToken token);
  QCoro::Task<std::optional<ContainerConnection>> connectOnce(AuthAuthenticated auth, ConnectRequest request,
                                                              bool retryAllowed);
  QCoro::Task<std::optional<ContainerConnection>> connection(AuthAuthenticated auth, const ConnectRequest& request,
                                                             const RouteSnapshot& snapshot, std::int64_t generation,
                                                             const ApiResponse& answer, Json body);
  std::string probePauseKey() const;
  std::optional<std::string> historyPrefix(const AuthAuthenticated& auth) const;
  QCoro::Task<> drainFailures(AuthAuthenticated auth);
  // Sends a batch of attempt records; the keys of those the service took.
  QCoro::Task<std::vector<std::string>> drainAttempts(AuthAuthenticated auth);
  // Removes the delivered records `keys` in one write.
  static void removeKeys(Preferences& preferences, const std::vector<std::string>& keys);
  bool stale(const AuthAuthenticated& auth, std::int64_t generation) const;
  void apply(RouteSnapshot snapshot);
  void persistSnapshot(const RouteSnapshot& snapshot);
  std::optional<RouteSnapshot> restoreSnapshot();
  void clearSnapshots();
  void restoreSelection();
  void invalidateLease() { serverUnavailable_ = false; }
  static std::string activeKey(const std::string& prefix);
  std::optional<Json> storedLease(const std::string& prefix);
  bool stillActive(const std::string& prefix, const Json& record) const;
  Json networkBody() const;
  Preferences* store();

  std::string snapshotPrefix() const;
  std::string snapshotKey() const;
  std::string selectionKey(const std::string& containerId) const;
  std::string legacySelectionKey() const;
  std::string countryKey() const;

  LoadHintSource* learning_;
  ApiClient& client_;
  std::vector<std::pair<std::string, RouteSnapshot>> snapshots_;  // oldest first
  std::string instanceId_;
  std::function<std::shared_ptr<Preferences>()> openPreferences_;
  std::shared_ptr<Preferences> preferences_;
  std::optional<std::string> salt_;
  std::optional<std::string> networkKey_;
  std::optional<QString> linkEpoch_;
  std::optional<QString> transport_;
  bool persistent_ = false;
  std::optional<std::int64_t> accountId_;
  std::int64_t networkGeneration_ = 0;
  bool disposed_ = false;
  std::optional<bool> available_;
  std::optional<RouteSnapshot> snapshot_;
  std::optional<ContainerRoute> selected_;
  std::optional<CancelToken> fetchCancel_;
  std::unique_ptr<SharedTask<std::optional<ContainerRefusal>>> fetching_;
  std::optional<std::int64_t> flushNotBefore_;
  bool refreshFailed_ = false;
  bool serverUnavailable_ = false;
  std::optional<QString> networkCountry_;
  SharedTask<void> flushing_;
  std::unique_ptr<BrioEngineTelemetry> telemetry_;
  Flush flushFailures_;
  Flush flushTelemetry_;
  std::optional<Json> activeLease_;          // the active lease record
  std::optional<std::string> activePrefix_;  // the history prefix it was loaded or written for
  bool offlineBusy_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kalo::app
