/*
 * Turns load events from JSON into typed records and back. decodeLoadEvents runs an element
 * through two stages: decodeEvent checks names and types, then LoadEvent::valid checks the values
 * and how they fit together. An element that fails either stage is skipped, so one bad event does
 * not affect its neighbours. toJson writes the fields without checking them again.
 */
#include "common/protocol/load_events.h"

#include "common/json/record_reader.h"
#include "common/protocol/formats.h"
#include "common/protocol/request.h"

#include <array>

namespace kalo::protocol {
namespace {

using json::UnknownMembers;
using json::Value;

bool inBpsRange(std::int64_t bps) { return bps >= 1 && bps <= kMaxBitsPerSecond; }

bool decodeAlternative(const Value* value, std::optional<LoadAlternative>& out) {
  // Cleared first and assigned only after a full decode, so a failed read leaves no half-filled
  // alternative.
  out.reset();
  if (json::isEmpty(value)) return true;
  static constexpr std::array<std::string_view, 3> names{"route", "tech", "bps"};
  std::array<const Value*, names.size()> f{};
  LoadAlternative alternative;
  if (!json::matchMembers(*value, names, f, UnknownMembers::Ignore) || !json::readString(f[0], alternative.route) ||
      !json::readString(f[1], alternative.tech) || !json::readInt(f[2], alternative.bps)) {
    return false;
  }
  out = std::move(alternative);
  return true;
}

bool decodeEvent(const Value& value, LoadEvent& event) {
  static constexpr std::array<std::string_view, 11> names{
      "id",          "at",      "route",     "tech",    "passive_bps",   "confirmed_before_bps",
      "alternative", "outcome", "direction", "network", "networkContext"};
  std::array<const Value*, names.size()> f{};
  std::optional<std::int64_t> at;
  if (!json::matchMembers(value, names, f, UnknownMembers::Ignore) || !json::readString(f[0], event.id) ||
      !json::readInt(f[1], at) || !json::readString(f[2], event.route) || !json::readString(f[3], event.tech) ||
      !json::readInt(f[4], event.passiveBps) || !json::readInt(f[5], event.confirmedBeforeBps) ||
      !decodeAlternative(f[6], event.alternative) || !json::readString(f[7], event.outcome) ||
      !json::readString(f[8], event.direction) || !json::readString(f[9], event.network) ||
      !json::readString(f[10], event.networkContext)) {
    return false;
  }
  // A missing time becomes 0, which valid() refuses.
  event.at = at.value_or(0);
  return true;
}

// Ties the outcome to which rates were measured. "failed" has two accepted shapes: a confirmed
// rate with an alternative that has no bps, or neither a confirmed rate nor an alternative.
// "switched" needs both rates, so a confirmed 5000000 with an alternative lacking bps is refused
// there but accepted as "failed".
bool validOutcome(const LoadEvent& e) {
  const bool confirmed = e.confirmedBeforeBps.has_value();
  const bool alternativeMeasured = e.alternative && e.alternative->bps.has_value();
  if (e.outcome == "kept") return confirmed && (!e.alternative || alternativeMeasured);
  if (e.outcome == "switched") return confirmed && alternativeMeasured;
  if (e.outcome == "failed") {
    return (confirmed && e.alternative && !alternativeMeasured) || (!confirmed && !e.alternative);
  }
  return false;
}

nlohmann::ordered_json optionalNumber(const std::optional<std::int64_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool LoadEvent::valid() const {
  if (!isUuidV4(id) || at <= 0 || !matchesTagRule(route) || !isLoadTech(tech)) return false;
  // Unlike the other two rates, which start at 1, the passive rate may be 0, but it must be
  // present.
  if (!passiveBps || *passiveBps < 0 || *passiveBps > kMaxBitsPerSecond) return false;
  if (confirmedBeforeBps && !inBpsRange(*confirmedBeforeBps)) return false;
  if (alternative) {
    const LoadAlternative& alt = *alternative;
    if (!matchesTagRule(alt.route) || alt.route == route || !isLoadTech(alt.tech)) return false;
    if (alt.bps && !inBpsRange(*alt.bps)) return false;
  }
  if (!isDirection(direction) || !isNetworkKind(network)) return false;
  if (!networkContext.empty() && !isHex24(networkContext)) return false;
  return validOutcome(*this);
}

std::vector<LoadEvent> decodeLoadEvents(const Value* value) {
  std::vector<LoadEvent> events;
  if (value == nullptr || !value->is_array()) return events;
  // With 30 elements, reading starts at index 6. The cut comes before the checks, so an invalid
  // element among the last 24 is not replaced by an older one.
  const std::size_t first = value->size() > kMaxLoadEventsRead ? value->size() - kMaxLoadEventsRead : 0;
  for (std::size_t i = first; i < value->size(); ++i) {
    LoadEvent event;
    if (decodeEvent((*value)[i], event) && event.valid()) events.push_back(std::move(event));
  }
  return events;
}

nlohmann::ordered_json toJson(const LoadEvent& event) {
  nlohmann::ordered_json out;
  out["id"] = event.id;
  out["at"] = event.at;
  out["route"] = event.route;
  out["tech"] = event.tech;
  // Unset rates are written as null with their key kept, while an unset alternative or an empty
  // networkContext leaves out the key.
  out["passive_bps"] = optionalNumber(event.passiveBps);
  out["confirmed_before_bps"] = optionalNumber(event.confirmedBeforeBps);
  if (event.alternative) {
    out["alternative"] = {{"route", event.alternative->route},
                          {"tech", event.alternative->tech},
                          {"bps", optionalNumber(event.alternative->bps)}};
  }
  out["outcome"] = event.outcome;
  out["direction"] = event.direction;
  out["network"] = event.network;
  if (!event.networkContext.empty()) out["networkContext"] = event.networkContext;
  return out;
}

}  // namespace kalo::protocol
