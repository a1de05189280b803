#pragma once

#include "common/json/strict_json.h"
#include "common/protocol/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The rewrite of a fetched profile into the proxy core's configuration: the
// engine's own TUN inbound, the system DNS through the core, fixed log
// settings and a trusted meta block with the request's load hints.
namespace kalo::engine {

struct TunConfigError {
  std::string message;  // "invalid profile", "missing Auto configuration", ...
};

using TunConfig = std::variant<std::string, TunConfigError>;

// `now` is the wall-clock time in seconds since the epoch; the hint windows
// are measured from it.
TunConfig forTunnelWithHints(std::string_view profile, const std::vector<protocol::loadHint>& loadHints,
                             const std::vector<protocol::loadProbeHint>& loadProbeHints, std::int64_t now);

// Puts the DNS rule before the routing rules and the DNS outbound after the
// outbounds. Fails when `routing` has no "rules" list.
std::optional<TunConfigError> systemDNSThroughCore(json::Value& routing, json::Value& outbounds);

// The trusted meta block built from the profile's `meta`, or none when the
// profile has no valid route revision. Never fails.
std::optional<json::Value> trustedLoadMeta(const json::Value* meta, const std::vector<protocol::loadHint>& loadHints,
                                           const std::vector<protocol::loadProbeHint>& loadProbeHints,
                                           std::int64_t now);

// The configuration's meta.kaloRouteRevision when it is 24 lower-case hex,
// else empty (also when the configuration does not read).
std::string configRevision(std::string_view configuration);

}  // namespace kalo::engine
