#pragma once

#include "common/json/raw_json.h"
#include "common/protocol/request.h"

#include <cstdint>
#include <optional>
#include <span>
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

// Profiles, and so configurations, nested deeper than this many arrays and
// objects are refused before anything is built from them.
inline constexpr std::size_t kMaxProfileDepth = 512;

// `now` is the wall-clock time in seconds since the epoch; the hint windows
// are measured from it.
TunConfig forTunnelWithHints(std::string_view profile, const std::vector<protocol::LoadHint>& loadHints,
                             const std::vector<protocol::LoadProbeHint>& loadProbeHints, std::int64_t now);

// The routing object and the outbound list, as JSON texts, with the system
// DNS sent through the core.
struct CoreDns {
  std::string routing;
  std::string outbounds;
};

// Puts the DNS rule before the routing rules and the DNS outbound after the
// outbounds; everything else keeps its text. Fails when `routing` has no
// "rules" list (or null), or names it twice.
std::variant<CoreDns, TunConfigError> systemDNSThroughCore(std::span<const json::RawMember> routing,
                                                           std::span<const json::RawValue> outbounds);

// The trusted meta block built from the profile's `meta`, or none when the
// profile has no valid route revision. Never fails.
std::optional<json::Value> trustedLoadMeta(const json::Value* meta, const std::vector<protocol::LoadHint>& loadHints,
                                           const std::vector<protocol::LoadProbeHint>& loadProbeHints,
                                           std::int64_t now);

// The configuration's meta.kaloRouteRevision when it is 24 lower-case hex,
// else empty (also when the configuration does not read).
std::string configRevision(std::string_view configuration);

}  // namespace kalo::engine
