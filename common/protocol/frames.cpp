/*
 * Builds output lines by wrapping values in a JSON object and serializing it compactly with one LF
 * at the end.
 */
#include "common/protocol/frames.h"

namespace kalo::protocol {
namespace {

template <typename Json>
std::string line(const Json& value) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default would throw; line
  // breaks within strings are escaped.
  std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

}  // namespace

std::string stateFrame(std::string_view state) { return line(nlohmann::json{{"state", state}}); }

std::string errorFrame(std::string_view reason) {
  return line(nlohmann::json{{"reason", reason}, {"state", state::kError}});
}

std::string trafficFrameLine(const TrafficFrame& frame) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = state::kTraffic;
  out["stats"] = toJson(frame);
  return line(out);
}

}  // namespace kalo::protocol
