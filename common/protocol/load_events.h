#pragma once

#include "common/json/strict_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Load measurement outcomes that the proxy core reports inside its
// statistics, re-encoded by the engine and read by the app's load learning.
namespace kalo::protocol {

// Only this many of the newest events of one statistics line are read.
inline constexpr std::size_t kMaxLoadEventsRead = 24;

struct LoadAlternative {
  std::string route;  // route tag, not the event's own route
  std::string tech;
  std::optional<std::int64_t> bps;

  bool operator==(const LoadAlternative&) const = default;
};

struct LoadEvent {
  std::string id;       // UUID version 4
  std::int64_t at = 0;  // milliseconds since the epoch; only checked to be positive
  std::string route;    // route tag
  std::string tech;
  std::optional<std::int64_t> passiveBps;          // "passive_bps", required
  std::optional<std::int64_t> confirmedBeforeBps;  // "confirmed_before_bps"
  std::optional<LoadAlternative> alternative;
  std::string outcome;  // "kept", "switched" or "failed"
  std::string direction;
  std::string network;
  std::string networkContext;  // empty, or 24 lower-case hex digits

  bool valid() const;
  bool operator==(const LoadEvent&) const = default;
};

// Reads the value under "loadEvents". Never fails: a value that is not a list
// reads as empty, only the last 24 elements are looked at, and an element
// that does not decode or is not valid is left out; order is kept.
std::vector<LoadEvent> decodeLoadEvents(const json::Value* value);

// The event in its written form and key order.
nlohmann::ordered_json toJson(const LoadEvent& event);

}  // namespace kalo::protocol
