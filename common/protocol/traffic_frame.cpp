/*
 * Reads a traffic record from text, keeps what passes the value rules and writes the result back
 * as JSON. Decoding first fills a FrameInput, in which missing numbers are still visible, and then
 * copies into a TrafficFrame. Faults differ in reach: a wrong type outside loadEvents or a missing
 * total refuses the frame, a bad sampledMs or nativeTime drops the block that depends on it, and a
 * row, hour or route event with a bad value is dropped alone. A single bad history sample,
 * however, drops the whole history.
 */
#include "common/protocol/traffic_frame.h"

#include "common/json/record_reader.h"
#include "common/protocol/formats.h"

#include <algorithm>
#include <array>

namespace kalo::protocol {
namespace {

using json::UnknownMembers;
using json::Value;

// A record as it reads from the core: optional numbers stay unset when the
// member is absent or null, so that "must be present" rules can be checked.
struct SampleInput {
  std::optional<std::int64_t> atMs, rxBytes, txBytes;
};
struct RouteEventInput {
  EngineRouteEvent event;
  std::optional<std::int64_t> at, seq;
};
struct RowInput {
  TrafficRow row;
  std::optional<std::int64_t> rxBytes, txBytes;
};

struct FrameInput {
  std::optional<std::int64_t> nativeTime;
  // Holds the entries unchecked, so that the size limit counts them before any is dropped.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> lastRx;
  std::vector<EngineHour> hourly;
  std::vector<RouteEventInput> routeEvents;
  std::vector<LoadEvent> loadEvents;
  std::optional<std::int64_t> sampledMs;
  std::vector<SampleInput> history;
  std::string epoch;
  std::optional<std::int64_t> rxBytes, txBytes;
  // An empty routes vector cannot tell a missing list from one without rows; this flag can.
  bool routesPresent = false;
  std::vector<RowInput> routes;
};

bool decodeHour(const Value& v, EngineHour& h) {
  static constexpr std::array<std::string_view, 4> names{"tag", "hour", "rx", "tx"};
  std::array<const Value*, names.size()> f{};
  // These numbers are plain integers, not optionals, so takeNativeBlock can test only their sign,
  // not whether they were given.
  return json::matchMembers(v, names, f, UnknownMembers::Ignore) && json::readString(f[0], h.tag) &&
         json::readIntOrZero(f[1], h.hour) && json::readIntOrZero(f[2], h.rx) && json::readIntOrZero(f[3], h.tx);
}

bool decodeRouteEvent(const Value& v, RouteEventInput& e) {
  static constexpr std::array<std::string_view, 4> names{"tag", "phase", "at", "seq"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(v, names, f, UnknownMembers::Ignore) && json::readString(f[0], e.event.tag) &&
         json::readString(f[1], e.event.phase) && json::readInt(f[2], e.at) && json::readInt(f[3], e.seq);
}

bool decodeSample(const Value& v, SampleInput& s) {
  static constexpr std::array<std::string_view, 3> names{"atMs", "rxBytes", "txBytes"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(v, names, f, UnknownMembers::Ignore) && json::readInt(f[0], s.atMs) &&
         json::readInt(f[1], s.rxBytes) && json::readInt(f[2], s.txBytes);
}

bool decodeRow(const Value& v, RowInput& r) {
  // Rows carry no other keys: a "country" or "protocol" of the input is ignored.
  static constexpr std::array<std::string_view, 4> names{"tag", "tech", "rxBytes", "txBytes"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(v, names, f, UnknownMembers::Ignore) && json::readString(f[0], r.row.tag) &&
         json::readString(f[1], r.row.tech) && json::readInt(f[2], r.rxBytes) && json::readInt(f[3], r.txBytes);
}

bool decodeLastRx(const Value* value, FrameInput& in) {
  if (json::isEmpty(value)) return true;
  if (!value->is_object()) return false;
  in.lastRx.reserve(value->size());
  for (const auto& [tag, time] : value->items()) {
    std::optional<std::int64_t> t;
    // A time that readInt refuses fails the whole frame, whereas a tag that breaks the tag rule
    // only loses its own entry later, in takeNativeBlock.
    if (!json::readInt(&time, t)) return false;
    in.lastRx.emplace_back(tag, t);
  }
  return true;
}

bool decodeFrame(const Value& document, FrameInput& in) {
  static constexpr std::array<std::string_view, 12> names{"nativeTime",    "lastRx",    "hourly",  "routeEvents",
                                                          "loadEvents",    "sampledMs", "history", "epoch",
                                                          "routeRevision", "rxBytes",   "txBytes", "routes"};
  std::array<const Value*, names.size()> f{};
  if (!document.is_object() || !json::matchMembers(document, names, f, UnknownMembers::Ignore)) return false;
  // Read only so that a value of the wrong type still refuses the frame; the text itself is
  // dropped.
  std::string ignoredRevision;  // the engine sets its own
  in.routesPresent = !json::isEmpty(f[11]);
  // A fault inside "loadEvents" only drops the event that holds it.
  in.loadEvents = decodeLoadEvents(f[4]);
  return json::readInt(f[0], in.nativeTime) && decodeLastRx(f[1], in) && json::readList(f[2], in.hourly, decodeHour) &&
         json::readList(f[3], in.routeEvents, decodeRouteEvent) && json::readInt(f[5], in.sampledMs) &&
         json::readList(f[6], in.history, decodeSample) && json::readString(f[7], in.epoch) &&
         json::readString(f[8], ignoredRevision) && json::readInt(f[9], in.rxBytes) &&
         json::readInt(f[10], in.txBytes) && json::readList(f[11], in.routes, decodeRow);
}

// Unset counts as a failure, so a true result also makes it valid to dereference the optional,
// which the callers rely on.
bool nonNegative(const std::optional<std::int64_t>& n) { return n && *n >= 0; }

// Hours and route events may come without a tag; rows and lastRx entries may not.
bool tagOrEmpty(const std::string& tag) { return tag.empty() || matchesTagRule(tag); }

bool isRoutePhase(std::string_view p) {
  return p == "route_selected" || p == "route_switched" || p == "tunnel_started" || p == "first_data";
}

// History and sampledMs stand or fall together.
void takeHistory(const FrameInput& in, TrafficFrame& out) {
  if (!nonNegative(in.sampledMs) || in.history.size() > kMaxHistorySamples) return;
  out.history.reserve(in.history.size());
  for (const SampleInput& s : in.history) {
    // With sampledMs 5000, a sample at 5000 is kept and one at 5001 empties the history, including
    // samples already copied.
    if (!nonNegative(s.atMs) || !nonNegative(s.rxBytes) || !nonNegative(s.txBytes) || *s.atMs > *in.sampledMs) {
      out.history.clear();
      return;
    }
    out.history.push_back({*s.atMs, *s.rxBytes, *s.txBytes});
  }
  // Set last, so the early returns above leave it unset. An empty history with a valid sampledMs
  // still keeps the time.
  out.sampledMs = in.sampledMs;
}

void takeNativeBlock(const FrameInput& in, TrafficFrame& out) {
  // The limits apply to the entries as read, before filtering, and one list over its limit leaves
  // out all four parts of the block.
  if (!nonNegative(in.nativeTime) || in.hourly.size() > kMaxHourlyEntries || in.lastRx.size() > kMaxLastRxEntries ||
      in.routeEvents.size() > kMaxRouteEvents) {
    return;
  }
  out.nativeTime = in.nativeTime;
  for (const auto& [tag, time] : in.lastRx) {
    // Times must not lie after nativeTime: with nativeTime 1000, an entry at 1001 is dropped and
    // the others stay.
    if (matchesTagRule(tag) && nonNegative(time) && *time <= *in.nativeTime) out.lastRx.emplace(tag, *time);
  }
  std::copy_if(in.hourly.begin(), in.hourly.end(), std::back_inserter(out.hourly),
               [](const EngineHour& h) { return tagOrEmpty(h.tag) && h.hour >= 0 && h.rx >= 0 && h.tx >= 0; });
  for (const RouteEventInput& e : in.routeEvents) {
    if (tagOrEmpty(e.event.tag) && isRoutePhase(e.event.phase) && nonNegative(e.at) && nonNegative(e.seq)) {
      out.routeEvents.push_back({e.event.tag, e.event.phase, *e.at, *e.seq});
    }
  }
}

nlohmann::ordered_json rowJson(const TrafficRow& r) {
  return {{"tag", r.tag}, {"tech", r.tech}, {"rxBytes", r.rxBytes}, {"txBytes", r.txBytes}};
}

}  // namespace

// Resets the same four members that takeNativeBlock fills, so toJson then writes none of them.
void TrafficFrame::clearNativeBlock() {
  nativeTime.reset();
  lastRx.clear();
  hourly.clear();
  routeEvents.clear();
}

std::optional<TrafficFrame> decodeTrafficFrame(std::string_view text) {
  // parseRecord lets faults in unnamed members pass: a repeated "country" in a row changes
  // nothing, while a repeated "rxBytes" there refuses the frame, since the typed read does not
  // accept the marker.
  std::optional<Value> document = json::parseRecord(text);
  FrameInput in;
  if (!document || !decodeFrame(*document, in)) return std::nullopt;
  // The epoch needs no presence flag because an empty one already fails the tag rule.
  if (!nonNegative(in.rxBytes) || !nonNegative(in.txBytes) || !in.routesPresent || !matchesTagRule(in.epoch)) {
    return std::nullopt;
  }
  if (in.routes.size() > kMaxTrafficRoutes) return std::nullopt;

  TrafficFrame out;
  takeHistory(in, out);
  takeNativeBlock(in, out);
  out.loadEvents = std::move(in.loadEvents);
  out.epoch = std::move(in.epoch);
  out.rxBytes = *in.rxBytes;
  out.txBytes = *in.txBytes;
  for (RowInput& r : in.routes) {
    // A dropped row does not change the totals, which are copied as read and not summed from the
    // rows.
    if (matchesTagRule(r.row.tag) && isTrafficTech(r.row.tech) && nonNegative(r.rxBytes) && nonNegative(r.txBytes)) {
      out.routes.push_back({std::move(r.row.tag), std::move(r.row.tech), *r.rxBytes, *r.txBytes});
    }
  }
  return out;
}

nlohmann::ordered_json toJson(const TrafficFrame& frame) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (frame.nativeTime) out["nativeTime"] = *frame.nativeTime;
  if (!frame.lastRx.empty()) {
    // The reference points into out, whose ordered storage may move when a key is added, so each
    // list is filled before the next key is set.
    auto& lastRx = out["lastRx"] = nlohmann::ordered_json::object();
    for (const auto& [tag, time] : frame.lastRx) lastRx[tag] = time;
  }
  if (!frame.hourly.empty()) {
    auto& hourly = out["hourly"] = nlohmann::ordered_json::array();
    for (const EngineHour& h : frame.hourly)
      hourly.push_back({{"tag", h.tag}, {"hour", h.hour}, {"rx", h.rx}, {"tx", h.tx}});
  }
  if (!frame.routeEvents.empty()) {
    auto& events = out["routeEvents"] = nlohmann::ordered_json::array();
    for (const EngineRouteEvent& e : frame.routeEvents) {
      nlohmann::ordered_json event = nlohmann::ordered_json::object();
      // An empty tag is left out here, but hourly entries above write it as an empty string.
      if (!e.tag.empty()) event["tag"] = e.tag;
      event["phase"] = e.phase;
      event["at"] = e.at;
      event["seq"] = e.seq;
      events.push_back(std::move(event));
    }
  }
  if (!frame.loadEvents.empty()) {
    auto& events = out["loadEvents"] = nlohmann::ordered_json::array();
    for (const LoadEvent& e : frame.loadEvents) events.push_back(toJson(e));
  }
  if (frame.sampledMs) out["sampledMs"] = *frame.sampledMs;
  if (!frame.history.empty()) {
    auto& history = out["history"] = nlohmann::ordered_json::array();
    for (const TrafficSample& s : frame.history) {
      history.push_back({{"atMs", s.atMs}, {"rxBytes", s.rxBytes}, {"txBytes", s.txBytes}});
    }
  }
  out["epoch"] = frame.epoch;
  if (!frame.routeRevision.empty()) out["routeRevision"] = frame.routeRevision;
  out["rxBytes"] = frame.rxBytes;
  out["txBytes"] = frame.txBytes;
  // Unlike the lists above, written even when empty: decodeTrafficFrame refuses a frame without
  // routes.
  auto& routes = out["routes"] = nlohmann::ordered_json::array();
  for (const TrafficRow& r : frame.routes) routes.push_back(rowJson(r));
  return out;
}

}  // namespace kalo::protocol
