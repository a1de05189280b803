/*
 * Two watches over the same statistics, kept in separate state. Both first pass statsFor, which
 * drops statistics of another profile revision, and both map an engine tag to a route id through
 * the connection's tag table. observe measures growth against per-tag baselines that last for one
 * epoch, and goes silent once it has handed out a report until retryReport reopens it.
 * needsHealthCheck keeps a window for the selected route alone; the caller probes when it returns
 * true and passes the result to failedHealthCheck, which counts failures in a row.
 */
#include "app/features/android_auto/routes/container_traffic.h"

#include <algorithm>
#include <limits>

namespace kalo::app {
namespace {

// The statistics belong to the connection's profile.
const Json* statsFor(const std::optional<Json>& stats, const ContainerConnection& connection) {
  if (!stats) return nullptr;
  // A profile without a revision matches no statistics, so neither watch acts on it.
  const std::optional<std::string>& expected = connection.profile.meta().revision;
  if (!expected || textMember(*stats, "routeRevision") != *expected) return nullptr;
  return &*stats;
}

const std::string* routeIdOf(const ContainerConnection& connection, const std::string& tag) {
  for (const auto& [known, routeId] : connection.tags) {
    if (known == tag) return &routeId;
  }
  return nullptr;
}

// bytes × 8000 / ms in whole bit/s, clamped to 1…kMaxRate, without the
// product overflowing for any counter.
std::int64_t rateOf(std::int64_t bytes, std::int64_t ms) {
  constexpr std::int64_t kLimit = ContainerTraffic::kMaxRate;
  const std::int64_t whole = bytes / ms;
  const std::int64_t rest = bytes % ms;
  // From 1,250,000 bytes per ms the result would reach the limit anyway, and returning here keeps
  // whole * 8000 from overflowing below. For 131,072 bytes in 500 ms, whole is 262 and rest 72,
  // giving 2,096,000 + 1,152 = 2,097,152 bit/s.
  if (whole >= kLimit / 8000) return kLimit;
  const std::int64_t fraction = rest <= std::numeric_limits<std::int64_t>::max() / 8000
                                    ? rest * 8000 / ms
                                    : static_cast<std::int64_t>(static_cast<long double>(rest) * 8000 / ms);
  return std::clamp<std::int64_t>(whole * 8000 + fraction, 1, kLimit);
}

}  // namespace

std::optional<std::pair<std::string, std::optional<std::int64_t>>> ContainerTraffic::observe(
    const std::optional<Json>& stats, const ContainerConnection& connection) {
  if (reported_) return std::nullopt;
  const Json* current = statsFor(stats, connection);
  if (current == nullptr) return std::nullopt;
  const Json* routes = member(*current, "routes");
  const std::optional<std::string> epoch = textMember(*current, "epoch");
  if (routes == nullptr || !routes->is_array() || !epoch || epoch->empty()) return std::nullopt;
  const bool newEpoch = epoch != epoch_;
  if (newEpoch) baselines_.clear();
  epoch_ = epoch;
  // A sample time below zero is none: spans are taken between two of them.
  const std::int64_t sampled = std::max<std::int64_t>(integerMember(*current, "sampledMs").value_or(0), 0);

  for (const Json& row : *routes) {
    if (!row.is_object()) continue;
    const std::optional<std::string> tag = textMember(row, "tag");
    const std::string* routeId = tag ? routeIdOf(connection, *tag) : nullptr;
    const std::optional<std::int64_t> rx = integerMember(row, "rxBytes");
    const std::optional<std::int64_t> tx = integerMember(row, "txBytes");
    if (routeId == nullptr || !rx || !tx || *rx < 0 || *tx < 0) continue;
    // Traffic before an epoch's first statistics does not count; a tag that
    // shows up later in the epoch counts from zero.
    const Baseline& base =
        baselines_.try_emplace(*tag, newEpoch ? Baseline{*rx, *tx, sampled} : Baseline{0, 0, sampled}).first->second;
    const std::int64_t downloaded = *rx - base.rx;
    // A tag first seen later in the epoch can pass at once, being measured from zero; its span is
    // then 0 ms, so it is reported without a rate.
    if (downloaded < kMinDownloadGrowth || *tx <= base.tx) continue;
    reported_ = true;
    const std::int64_t spanMs = sampled - base.sampledMs;
    std::optional<std::int64_t> rate;
    if (downloaded >= kRateMinBytes && spanMs >= kRateMinMs) rate = rateOf(downloaded, spanMs);
    return std::pair{*routeId, rate};
  }
  return std::nullopt;
}

void ContainerTraffic::retryReport() {
  ++retries_;
  // The first two calls reopen observe and the third leaves it shut. The baselines stay, so within
  // the epoch the next report still measures from the same start.
  if (retries_ < kMaxReports) reported_ = false;
}

bool ContainerTraffic::needsHealthCheck(const std::optional<Json>& stats, const ContainerConnection& connection,
                                        std::int64_t nowMs) {
  if (!connection.selected) return false;
  const Json* current = statsFor(stats, connection);
  if (current == nullptr) return false;
  const std::optional<std::string> epoch = textMember(*current, "epoch");
  const Json* routes = member(*current, "routes");
  if (!epoch || routes == nullptr || !routes->is_array()) return false;
  const Json* row = nullptr;
  for (const Json& candidate : *routes) {
    if (!candidate.is_object()) continue;
    const std::optional<std::string> tag = textMember(candidate, "tag");
    const std::string* routeId = tag ? routeIdOf(connection, *tag) : nullptr;
    if (routeId != nullptr && *routeId == connection.selected->routeId) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return false;
  const std::optional<std::int64_t> rx = integerMember(*row, "rxBytes");
  const std::optional<std::int64_t> tx = integerMember(*row, "txBytes");
  if (!rx || !tx) return false;
  if (epoch == healthEpoch_ && *rx == healthRx_ && *tx >= healthTx_) {
    // healthTx_ is the upload at the window's start, not at the last read: 1000 at 0 s, then 1500
    // at 30 s and still 1500 at 60 s asks for a check.
    if (nowMs - healthSince_ < kHealthWatchMs || *tx == healthTx_) return false;
    healthTx_ = *tx;
    healthSince_ = nowMs;
    return true;
  }
  // A first read, a new epoch, a changed download or a lower upload starts the window afresh and
  // forgets earlier failed checks.
  healthEpoch_ = epoch;
  healthRx_ = *rx;
  healthTx_ = *tx;
  healthSince_ = nowMs;
  failedChecks_ = 0;
  return false;
}

bool ContainerTraffic::failedHealthCheck(bool passed) {
  failedChecks_ = passed ? 0 : failedChecks_ + 1;
  return failedChecks_ >= 2;
}

}  // namespace kalo::app
