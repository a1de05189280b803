#include "engine/tun_config.h"

#include "common/json/record_reader.h"
#include "common/protocol/formats.h"
#include "engine/core_interface.h"
#include "platform/ip_address.h"

#include <array>
#include <map>

namespace kalo::engine {
namespace {

using json::Value;
using protocol::isHex24;

constexpr std::size_t kMaxRoutes = 512;
constexpr std::size_t kMaxMetaLoadHints = 4;
constexpr std::size_t kMaxMetaProbeHints = 32;
constexpr std::int64_t kLoadHintWindowSeconds = 21720;   // 6 h 2 min
constexpr std::int64_t kProbeHintWindowSeconds = 1020;   // 17 min

constexpr std::string_view kSystemDnsTag = "kalo-system-dns";
constexpr std::string_view kTunTag = "tun";

TunConfigError missingConfiguration() { return {"missing Auto configuration"}; }

Value tunSettings() {
  return {
      {"name", core_interface::kAdapterName},
      {"mtu", 1500},
      {"gateway", Value::array({"10.67.0.1/30", "fd60:4:6b61::1/126"})},
      {"autoSystemRoutingTable", Value::array({"0.0.0.0/0", "::/0"})},
      {"autoOutboundsInterface", "auto"},
      {"dns", Value::array({"10.67.0.2"})},
      {"autoSystemWfpBlockLeak", Value::array({"dns"})},
  };
}

Value dnsRule() {
  return {
      {"type", "field"},
      {"inboundTag", Value::array({kTunTag})},
      {"ip", Value::array({"10.67.0.2", "fd60:4:6b61::2"})},
      {"port", "53"},
      {"outboundTag", kSystemDnsTag},
  };
}

Value dnsOutbound() {
  return {{"tag", kSystemDnsTag}, {"protocol", "dns"}, {"settings", Value::object()}};
}

const Value* member(const Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}
Value* member(Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool isIpText(const Value& server) {
  return server.is_string() && platform::isIpAddressText(server.get_ref<const std::string&>());
}

struct RouteInfo {
  std::string routeId;
  std::string tech;
};

struct ProfileMeta {
  std::string runtime;
  std::string routeRevision;
  bool loadQuality = false;
  std::map<std::string, RouteInfo> routes;  // in ascending byte order of the tags
};

bool decodeRouteInfo(const Value& value, RouteInfo& info) {
  static constexpr std::array<std::string_view, 2> names{"routeId", "tech"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(value, names, f, json::UnknownMembers::Ignore) && json::readString(f[0], info.routeId) &&
         json::readString(f[1], info.tech);
}

std::optional<ProfileMeta> decodeMeta(const Value* meta) {
  if (meta == nullptr) return std::nullopt;
  static constexpr std::array<std::string_view, 4> names{"kaloRuntime", "kaloRouteRevision", "kaloLoadQuality",
                                                         "kaloRoutes"};
  std::array<const Value*, names.size()> f{};
  ProfileMeta out;
  if (!json::matchMembers(*meta, names, f, json::UnknownMembers::Ignore) || !json::readString(f[0], out.runtime) ||
      !json::readString(f[1], out.routeRevision) || !json::readBool(f[2], out.loadQuality)) {
    return std::nullopt;
  }
  if (!json::isEmpty(f[3])) {
    if (!f[3]->is_object()) return std::nullopt;
    for (const auto& [tag, value] : f[3]->items()) {
      RouteInfo info;
      if (!decodeRouteInfo(value, info)) return std::nullopt;
      out.routes.emplace(tag, std::move(info));
    }
  }
  return out;
}

bool validRoute(const std::string& tag, const RouteInfo& info) {
  return protocol::matchesTagRule(tag) && isHex24(info.routeId) && protocol::isLoadTech(info.tech);
}

bool hasLastPrefix(std::string_view tag) { return tag.starts_with("last-"); }

// Each route id gets its smallest tag without the "last-" prefix, or its
// smallest tag when all of them have it.
std::map<std::string, std::string> tagsByRouteId(const std::map<std::string, RouteInfo>& routes) {
  std::map<std::string, std::string> tags;
  for (const auto& [tag, info] : routes) {
    auto [it, inserted] = tags.emplace(info.routeId, tag);
    if (!inserted && hasLastPrefix(it->second) && !hasLastPrefix(tag)) it->second = tag;
  }
  return tags;
}

const std::string* tagFor(const std::map<std::string, std::string>& tags, const std::string& routeId) {
  auto it = tags.find(routeId);
  return it == tags.end() ? nullptr : &it->second;
}

bool inWindow(std::int64_t until, std::int64_t now, std::int64_t window) {
  return now < until && until - now <= window;
}

}  // namespace

std::optional<TunConfigError> systemDNSThroughCore(Value& routing, Value& outbounds) {
  auto rules = routing.find("rules");
  if (rules == routing.end()) return TunConfigError{"routing rules missing"};
  if (!rules->is_array() && !rules->is_null()) return TunConfigError{"routing rules are not a list"};
  Value combined = Value::array({dnsRule()});
  if (rules->is_array()) {
    for (Value& rule : *rules) combined.push_back(std::move(rule));
  }
  *rules = std::move(combined);
  outbounds.push_back(dnsOutbound());
  return std::nullopt;
}

std::optional<Value> trustedLoadMeta(const Value* meta, const std::vector<protocol::loadHint>& loadHints,
                                     const std::vector<protocol::loadProbeHint>& loadProbeHints, std::int64_t now) {
  std::optional<ProfileMeta> decoded = decodeMeta(meta);
  if (!decoded || !isHex24(decoded->routeRevision)) return std::nullopt;
  const ProfileMeta& profile = *decoded;
  Value block = {{"kaloRouteRevision", profile.routeRevision}};
  if (isHex24(profile.runtime)) block["kaloRuntime"] = profile.runtime;
  if (profile.routes.size() > kMaxRoutes) return block;

  std::map<std::string, RouteInfo> valid;
  for (const auto& [tag, info] : profile.routes) {
    if (validRoute(tag, info)) valid.emplace(tag, info);
  }
  if (valid.empty()) return block;
  Value& routes = block["kaloRoutes"] = Value::object();
  for (const auto& [tag, info] : valid) routes[tag] = {{"routeId", info.routeId}, {"tech", info.tech}};
  block["kaloLoadQuality"] = profile.loadQuality;
  if (!profile.loadQuality) return block;

  const std::map<std::string, std::string> tags = tagsByRouteId(valid);
  Value hints = Value::array();
  for (const protocol::loadHint& hint : loadHints) {
    const std::string* route = tagFor(tags, hint.routeId);
    if (hints.size() >= kMaxMetaLoadHints || route == nullptr || hint.revision != profile.routeRevision ||
        !hint.valid() || !inWindow(hint.until, now, kLoadHintWindowSeconds)) {
      continue;
    }
    hints.push_back({{"networkContext", hint.networkContext},
                     {"route", *route},
                     {"until", hint.until},
                     {"bps", hint.bps},
                     {"direction", hint.direction}});
  }
  if (!hints.empty()) block["kaloLoadHints"] = std::move(hints);

  Value probes = Value::array();
  for (const protocol::loadProbeHint& hint : loadProbeHints) {
    const std::string* from = tagFor(tags, hint.fromId);
    const std::string* route = tagFor(tags, hint.routeId);
    if (probes.size() >= kMaxMetaProbeHints || from == nullptr || route == nullptr || !hint.valid() ||
        hint.revision != profile.routeRevision || !inWindow(hint.until, now, kProbeHintWindowSeconds)) {
      continue;
    }
    probes.push_back({{"from", *from},
                      {"route", *route},
                      {"direction", hint.direction},
                      {"network", hint.network},
                      {"until", hint.until}});
  }
  if (!probes.empty()) block["kaloLoadProbeHints"] = std::move(probes);
  return block;
}

TunConfig forTunnelWithHints(std::string_view profileText, const std::vector<protocol::loadHint>& loadHints,
                             const std::vector<protocol::loadProbeHint>& loadProbeHints, std::int64_t now) {
  std::optional<Value> parsed = json::parseStrict(profileText);
  if (!parsed || !parsed->is_object()) return TunConfigError{"invalid profile"};
  Value& profile = *parsed;

  Value* outbounds = member(profile, "outbounds");
  Value* routing = member(profile, "routing");
  const Value* inbounds = member(profile, "inbounds");
  const Value* dns = member(profile, "dns");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) return missingConfiguration();
  if (routing == nullptr || !routing->is_object()) return missingConfiguration();
  if (inbounds == nullptr || !(inbounds->is_array() || inbounds->is_null())) return missingConfiguration();
  if (inbounds->is_array()) {
    for (const Value& inbound : *inbounds) {
      if (!inbound.is_object()) return missingConfiguration();
    }
  }
  if (dns == nullptr || !(dns->is_object() || dns->is_null())) return missingConfiguration();
  const Value* servers = dns->is_object() ? member(*dns, "servers") : nullptr;
  if (servers != nullptr && !servers->is_array() && !servers->is_null()) return missingConfiguration();

  bool resolver = false;
  if (servers != nullptr && servers->is_array()) {
    for (const Value& server : *servers) resolver = resolver || isIpText(server);
  }
  if (!resolver) return TunConfigError{"no resolver"};

  if (auto error = systemDNSThroughCore(*routing, *outbounds)) return *error;

  Value tun = {{"tag", kTunTag}, {"protocol", "tun"}, {"port", 0}, {"settings", tunSettings()}};
  if (inbounds->is_array() && !inbounds->empty() && (*inbounds)[0].is_object()) {
    if (const Value* sniffing = member((*inbounds)[0], "sniffing")) tun["sniffing"] = *sniffing;
  }

  Value config = {
      {"inbounds", Value::array({std::move(tun)})},
      {"outbounds", std::move(*outbounds)},
      {"routing", std::move(*routing)},
      {"dns", *dns},
      {"log", {{"access", "none"}, {"loglevel", "warning"}}},
  };
  if (std::optional<Value> meta = trustedLoadMeta(member(profile, "meta"), loadHints, loadProbeHints, now)) {
    config["meta"] = std::move(*meta);
  }
  for (const char* name : {"observatory", "burstObservatory", "policy"}) {
    if (const Value* copied = member(profile, name)) config[name] = *copied;
  }
  return config.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string configRevision(std::string_view configuration) {
  std::optional<Value> document = json::parseStrict(configuration);
  if (!document || !document->is_object()) return {};
  const Value* meta = member(*document, "meta");
  if (meta == nullptr || !meta->is_object()) return {};
  const Value* revision = member(*meta, "kaloRouteRevision");
  if (revision == nullptr || !revision->is_string() || !isHex24(revision->get_ref<const std::string&>())) return {};
  return revision->get<std::string>();
}

}  // namespace kalo::engine
