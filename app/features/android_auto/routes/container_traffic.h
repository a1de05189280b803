#pragma once

#include "app/core/json/json_values.h"
#include "app/features/android_auto/routes/route_containers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kalo::app {

// Watches a container connection's traffic in the engine's statistics:
// the first route that carried traffic both ways, to report to the service,
// and, for a route picked by hand, an upload that keeps growing while
// nothing comes down, which asks for a health check. Pure: the home screen
// feeds it each statistics read.
class ContainerTraffic {
 public:
  static constexpr std::int64_t kMinDownloadGrowth = 4096;
  static constexpr std::int64_t kRateMinBytes = 131'072;
  static constexpr std::int64_t kRateMinMs = 500;
  static constexpr std::int64_t kMaxRate = 10'000'000'000;
  static constexpr std::int64_t kHealthWatchMs = 60'000;
  static constexpr int kMaxReports = 3;

  // `startMs` is when the connection was taken up, on the monotonic clock.
  explicit ContainerTraffic(std::int64_t startMs) : start_(startMs) {}

  // The route id and its download rate in bit/s (none when too little was
  // measured), once, at the first two-way traffic; else none.
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> observe(const std::optional<Json>& stats,
                                                                             const ContainerConnection& connection);
  // The report was not taken: another may be handed out, three in all.
  void retryReport();
  // The manual route's upload grew for 60 s while its download stood still.
  bool needsHealthCheck(const std::optional<Json>& stats, const ContainerConnection& connection, std::int64_t nowMs);
  // A probe's result; true when the manual route should be given up.
  bool failedHealthCheck(bool passed);

  std::int64_t start() const { return start_; }

 private:
  struct Baseline {
    std::int64_t rx;
    std::int64_t tx;
    std::int64_t sampledMs;
  };

  std::int64_t start_;
  std::map<std::string, Baseline> baselines_;
  std::optional<std::string> epoch_;
  std::optional<std::string> healthEpoch_;
  std::int64_t healthRx_ = 0;
  std::int64_t healthTx_ = 0;
  std::int64_t healthSince_ = 0;
  int failedChecks_ = 0;
  bool reported_ = false;
  int retries_ = 0;
};

}  // namespace kalo::app
