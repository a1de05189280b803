#pragma once

#include "common/protocol/load_events.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The statistics the proxy core reports and the engine forwards under
// "stats". Clock values marked "core ms" are readings of the core's own
// millisecond clock; "core s" are the same clock in seconds.
namespace kalo::protocol {

inline constexpr std::size_t kMaxTrafficRoutes = 512;
inline constexpr std::size_t kMaxHistorySamples = 61;
inline constexpr std::size_t kMaxLastRxEntries = 256;
inline constexpr std::size_t kMaxHourlyEntries = 2048;
inline constexpr std::size_t kMaxRouteEvents = 128;

struct TrafficRow {
  std::string tag;
  std::string tech;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool operator==(const TrafficRow&) const = default;
};

struct TrafficSample {
  std::int64_t atMs = 0;  // core ms, not after sampledMs
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool operator==(const TrafficSample&) const = default;
};

struct EngineHour {
  std::string tag;        // empty for all routes together
  std::int64_t hour = 0;  // start of the hour, core s
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  bool operator==(const EngineHour&) const = default;
};

struct EngineRouteEvent {
  std::string tag;  // may be empty
  std::string phase;
  std::int64_t at = 0;  // core ms
  std::int64_t seq = 0;
  bool operator==(const EngineRouteEvent&) const = default;
};

struct TrafficFrame {
  // The native block: nativeTime, lastRx, hourly and routeEvents stand or
  // fall together.
  std::optional<std::int64_t> nativeTime;      // core ms at sampling
  std::map<std::string, std::int64_t> lastRx;  // route tag -> core ms; written in key order
  std::vector<EngineHour> hourly;
  std::vector<EngineRouteEvent> routeEvents;

  std::vector<LoadEvent> loadEvents;
  std::optional<std::int64_t> sampledMs;  // core ms of the newest history sample
  std::vector<TrafficSample> history;
  std::string epoch;          // identity of the core run
  std::string routeRevision;  // set by the engine, never taken from the core
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::vector<TrafficRow> routes;

  void clearNativeBlock();
  bool operator==(const TrafficFrame&) const = default;
};

// Decodes and validates the text after the statistics prefix. Returns nothing
// when the whole line must be dropped; otherwise the frame with the invalid
// parts removed as the record rules say. `routeRevision` is left empty.
std::optional<TrafficFrame> decodeTrafficFrame(std::string_view text);

// The frame in its written form and key order.
nlohmann::ordered_json toJson(const TrafficFrame& frame);

}  // namespace kalo::protocol
