#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/json/json_values.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/android_auto/quality/quality_values.h"
#include "app/features/android_auto/quality/route_measurements.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// The routes interleaved by technology: the first of each technology in
// the order they first appear, then the second of each, and so on.
std::vector<QualityRoute> byTechTurns(const std::vector<QualityRoute>& routes);

// Measures, in the background and per network, the user's Auto routes and
// the service's quality nodes within a daily allowance, reports the samples
// and names the route to prefer. A pass runs at most once per interval per
// network and is abandoned as soon as the network, the session, the
// profile or the app's visibility changes. The stored state is outside
// input: a network record holding a value of the wrong type or out of range
// counts as absent (a state that is no JSON object, all of it), and is gone
// from the store after the next pass.
class AdaptiveMeasurements final : public RouteMeasurements {
 public:
  static constexpr std::int64_t kMeteredIntervalMs = 1'200'000;
  static constexpr std::int64_t kUnmeteredIntervalMs = 180'000;
  static constexpr std::int64_t kMeteredAllowance = 8;
  static constexpr std::int64_t kUnmeteredAllowance = 64;
  static constexpr std::int64_t kMaxProbes = 2;
  static constexpr std::size_t kMaxNetworks = 48;
  static constexpr std::int64_t kRetryMs = 60'000;
  static constexpr std::int64_t kManualChangeDelayMs = 20'000;
  static constexpr std::int64_t kHistoryLifeMs = 604'800'000;  // 7 days
  static constexpr std::int64_t kNetworkFreshMs = 300'000;
  static constexpr std::chrono::milliseconds kPreferredCatalogLimit{1'400};
  // Stored numbers beyond this are out of range (the safe integers of a
  // JSON reader that holds numbers as doubles).
  static constexpr std::int64_t kMaxStoredNumber = 9'007'199'254'740'991;

  explicit AdaptiveMeasurements(std::unique_ptr<QualityIo> io);
  ~AdaptiveMeasurements() override;

  // One measurement pass when one is due. Never throws.
  QCoro::Task<> tick();
  // Measurement on or off; a change abandons the pass that runs.
  void foreground(bool enabled);
  // Whom measurements are for; another account forgets the profile.
  void session(std::optional<QualitySession> session);
  void profile(std::int64_t accountId, const std::string& text) override;
  QCoro::Task<std::optional<std::string>> preferred(std::int64_t accountId) override;
  // The user changed something: the pass that runs is abandoned and the
  // next one is due 20 s on.
  void manualChange();

  bool enabled() const { return enabled_; }
  bool busy() const { return busy_; }
  std::int64_t nextDue() const { return nextDue_; }
  const Json& state() const { return state_; }

 private:
  void invalidate();
  bool valid(std::int64_t generation, const CancelToken& token) const;
  QCoro::Task<> context();
  QCoro::Task<> loadState();
  QCoro::Task<> saveState();
  QCoro::Task<> pass(std::int64_t generation, CancelToken token);
  std::int64_t allowance(bool metered);
  std::string networkKey() const;
  Json& networkRecord(const std::string& key);
  void updateHistory(Json& record, const std::vector<std::pair<QualityRoute, Json>>& results);

  std::unique_ptr<QualityIo> io_;
  std::optional<QualitySession> session_;
  std::optional<std::string> profile_;
  std::optional<QualityLink> link_;
  std::optional<std::string> network_;
  bool enabled_ = false;
  bool busy_ = false;
  bool loading_ = false;
  std::optional<CancelToken> token_;
  std::shared_ptr<SharedOutcome<void>> stateLoad_;
  Json state_ = Json::object();
  bool repaired_ = false;  // the load dropped something, not stored since
  std::int64_t generation_ = 0;
  std::int64_t nextDue_ = 0;
  std::int64_t networkTime_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// One AdaptiveMeasurements per API client, switched off when it goes.
extern const Provider<AdaptiveMeasurements> adaptiveProvider;

}  // namespace kalo::app
