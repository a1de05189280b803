/*
 * Builds the core's configuration from a profile by checking the members it needs and then joining
 * JSON texts. Outbounds, routing rules, dns and the observatory and policy members keep their own
 * text, while the inbound, the log settings and meta are written anew. Routing and outbounds pass
 * through the DNS step, and meta is rebuilt from checked fields, with the request's hints
 * translated from route ids to tags. The profile's members are held as pointers into local lists,
 * which must outlive the joining. A failed check returns an error before any configuration is put
 * together.
 */
#include "engine/tun_config.h"

#include "common/json/record_reader.h"
#include "common/protocol/formats.h"
#include "engine/core_interface.h"
#include "platform/ip_address.h"

#include <algorithm>
#include <array>
#include <map>

namespace kalo::engine {
namespace {

using json::Value;
using protocol::isHex24;

// A larger route directory is left out whole, together with the hints that depend on it; it is not
// cut to this size.
constexpr std::size_t kMaxRoutes = 512;
constexpr std::size_t kMaxMetaLoadHints = 4;
constexpr std::size_t kMaxMetaProbeHints = 32;

// The DNS rule sends queries to this tag, and kDnsOutbound repeats it as literal text, so both
// must change together.
constexpr std::string_view kSystemDnsTag = "kalo-system-dns";
// The rule matches traffic by this inbound tag; the inbound built in forTunnelWithHints writes the
// same name as a literal.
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

// Catches port 53 traffic from the tunnel to its own DNS addresses. The IPv4 address must stay the
// one tunSettings announces as "dns", or queries would miss this rule.
Value dnsRule() {
  return {
      {"type", "field"}, {"inboundTag", Value::array({kTunTag})}, {"ip", Value::array({"10.67.0.2", "fd60:4:6b61::2"})},
      {"port", "53"},    {"outboundTag", kSystemDnsTag},
  };
}

constexpr std::string_view kDnsOutbound = R"({"tag":"kalo-system-dns","protocol":"dns","settings":{}})";

TunConfigError invalidProfile() { return {"invalid profile"}; }

// The result points into `object` and is valid only as long as it lives.
const Value* member(const Value& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// `list` starts as "[", so a size of 1 means no element yet: "[" becomes "[a", then "[a,b".
void appendElement(std::string& list, std::string_view element) {
  if (list.size() > 1) list += ",";
  list += element;
}

// Object members as JSON texts, written with the names in sorted order.
using Members = std::vector<std::pair<std::string_view, std::string>>;
// Names are quoted and escaped here, but the texts go in unchanged, so each must already be valid
// JSON. Sorting makes the output independent of the order in which callers add members. The names
// are views and must outlive the call.
std::string objectText(Members members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [name, text] : members) {
    if (out.size() > 1) out += ",";
    out.append(Value(name).dump()).append(":").append(text);
  }
  return out + "}";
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

// A field of the wrong type, even in a single route, rejects the whole meta. A route that reads
// but has a bad tag, id or tech passes here and is dropped alone in trustedLoadMeta.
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
    // Tags arrive in ascending order, so the first one stored is the smallest. With "last-a", "x"
    // and "y" for one id, "last-a" is stored, "x" replaces it and "y" changes nothing.
    if (!inserted && hasLastPrefix(it->second) && !hasLastPrefix(tag)) it->second = tag;
  }
  return tags;
}

// Null for an unknown route id; otherwise a pointer into `tags`, which must stay alive while it is
// used.
const std::string* tagFor(const std::map<std::string, std::string>& tags, const std::string& routeId) {
  auto it = tags.find(routeId);
  return it == tags.end() ? nullptr : &it->second;
}

}  // namespace

std::variant<CoreDns, TunConfigError> systemDNSThroughCore(std::span<const json::RawMember> routing,
                                                           std::span<const json::RawValue> outbounds) {
  const json::RawValue* rules = nullptr;
  if (!json::findMember(routing, "rules", rules)) return invalidProfile();
  if (rules == nullptr) return TunConfigError{"routing rules missing"};
  // A null rules member counts as an empty list, so the result then holds the DNS rule alone.
  std::optional<std::vector<json::RawValue>> ruleList =
      rules->isNull() ? std::vector<json::RawValue>() : rules->elements();
  if (!ruleList) return TunConfigError{"routing rules are not a list"};

  // The DNS rule comes first so that no rule of the profile can claim these queries before it.
  std::string combined = "[" + dnsRule().dump();
  for (const json::RawValue& rule : *ruleList) appendElement(combined, rule.text());
  combined += "]";
  // The routing object as written, with only its rules replaced.
  CoreDns out;
  out.routing = "{";
  for (const json::RawMember& member : routing) {
    if (out.routing.size() > 1) out.routing += ",";
    out.routing.append(member.nameText)
        .append(":")
        .append(&member.value == rules ? std::string_view(combined) : member.value.text());
  }
  out.routing += "}";
  out.outbounds = "[";
  for (const json::RawValue& outbound : outbounds) appendElement(out.outbounds, outbound.text());
  // Appending at the end leaves the profile's first outbound in first place.
  appendElement(out.outbounds, kDnsOutbound);
  out.outbounds += "]";
  return out;
}

// Builds the block in stages and returns what it has when a stage cannot go on: the revision and
// runtime id first, then the routes and load quality flag, then the hints. Hints need the flag on
// and a valid route to point to.
std::optional<Value> trustedLoadMeta(const Value* meta, const std::vector<protocol::LoadHint>& loadHints,
                                     const std::vector<protocol::LoadProbeHint>& loadProbeHints, std::int64_t now) {
  std::optional<ProfileMeta> decoded = decodeMeta(meta);
  if (!decoded || !isHex24(decoded->routeRevision)) return std::nullopt;
  const ProfileMeta& profile = *decoded;
  Value block = {{"kaloRouteRevision", profile.routeRevision}};
  // An invalid runtime id is only left out; sameFingerprint then cannot decide and the full
  // comparison takes over.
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
  for (const protocol::LoadHint& hint : loadHints) {
    const std::string* route = tagFor(tags, hint.routeId);
    // The cap counts accepted hints, so rejected ones use up no place: with four accepted, a fifth
    // good one is dropped. The revision must match because a hint for another revision may speak
    // of different routes.
    if (hints.size() >= kMaxMetaLoadHints || route == nullptr || hint.revision != profile.routeRevision ||
        !hint.valid() || !protocol::inHintWindow(hint.until, now, protocol::kLoadHintWindowSeconds)) {
      continue;
    }
    hints.push_back({{"networkContext", hint.networkContext},
                     {"route", *route},
                     {"until", hint.until},
                     {"bps", hint.bps},
                     {"direction", hint.direction}});
  }
  // An empty list is left out, so having no usable hint reads the same as having been given none.
  if (!hints.empty()) block["kaloLoadHints"] = std::move(hints);

  Value probes = Value::array();
  for (const protocol::LoadProbeHint& hint : loadProbeHints) {
    const std::string* from = tagFor(tags, hint.fromId);
    const std::string* route = tagFor(tags, hint.routeId);
    // A probe hint names two routes, and both ids must resolve to a valid tag of this profile.
    if (probes.size() >= kMaxMetaProbeHints || from == nullptr || route == nullptr || !hint.valid() ||
        hint.revision != profile.routeRevision ||
        !protocol::inHintWindow(hint.until, now, protocol::kProbeHintWindowSeconds)) {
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

TunConfig forTunnelWithHints(std::string_view profileText, const std::vector<protocol::LoadHint>& loadHints,
                             const std::vector<protocol::LoadProbeHint>& loadProbeHints, std::int64_t now) {
  // The nesting bound comes before anything is built from the profile, so
  // that no step below recurses deeper than it.
  std::optional<json::RawValue> document = json::RawValue::read(profileText, kMaxProfileDepth);
  std::optional<std::vector<json::RawMember>> profile = document ? document->members() : std::nullopt;
  if (!profile) return invalidProfile();

  // Members this rewrite reads must be there once; others are not looked at.
  std::map<std::string_view, const json::RawValue*> used;
  for (std::string_view name :
       {"outbounds", "routing", "inbounds", "dns", "meta", "observatory", "burstObservatory", "policy"}) {
    // An absent member passes and leaves a null pointer, which the checks below treat as missing
    // where the member is required.
    if (!json::findMember(*profile, name, used[name])) return invalidProfile();
  }

  const json::RawValue* outbounds = used["outbounds"];
  std::optional<std::vector<json::RawValue>> outboundList = outbounds ? outbounds->elements() : std::nullopt;
  if (!outboundList || outboundList->empty()) return missingConfiguration();

  const json::RawValue* routing = used["routing"];
  std::optional<std::vector<json::RawMember>> routingMembers = routing ? routing->members() : std::nullopt;
  if (!routingMembers) return missingConfiguration();

  const json::RawValue* inbounds = used["inbounds"];
  if (inbounds == nullptr) return missingConfiguration();
  std::optional<std::vector<json::RawValue>> inboundList =
      inbounds->isNull() ? std::vector<json::RawValue>() : inbounds->elements();
  if (!inboundList) return missingConfiguration();
  for (const json::RawValue& inbound : *inboundList) {
    // Every inbound must be an object, although only the first is used. This check is also what
    // allows members() of the first to be dereferenced further down without a test.
    if (!inbound.isObject()) return missingConfiguration();
  }

  const json::RawValue* dns = used["dns"];
  // A null dns passes this check but has no servers, so it ends in "no resolver" below.
  if (dns == nullptr || !(dns->isObject() || dns->isNull())) return missingConfiguration();
  // Kept in a local because `servers` points into it.
  const std::vector<json::RawMember> dnsMembers = dns->members().value_or(std::vector<json::RawMember>());
  const json::RawValue* servers = nullptr;
  if (!json::findMember(dnsMembers, "servers", servers)) return invalidProfile();
  std::optional<std::vector<json::RawValue>> serverList =
      servers == nullptr || servers->isNull() ? std::vector<json::RawValue>() : servers->elements();
  if (!serverList) return missingConfiguration();
  const bool resolver = std::any_of(serverList->begin(), serverList->end(), [](const json::RawValue& server) {
    std::optional<std::string> address = server.string();
    return address && platform::isIpAddressText(*address);
  });
  if (!resolver) return TunConfigError{"no resolver"};

  std::variant<CoreDns, TunConfigError> throughCore = systemDNSThroughCore(*routingMembers, *outboundList);
  if (auto* error = std::get_if<TunConfigError>(&throughCore)) return *error;
  CoreDns& coreDns = std::get<CoreDns>(throughCore);

  // Only the sniffing settings of the first inbound are carried over; the profile's inbounds are
  // otherwise replaced by the single TUN inbound.
  const std::vector<json::RawMember> firstInbound =
      inboundList->empty() ? std::vector<json::RawMember>() : *inboundList->front().members();
  const json::RawValue* sniffing = nullptr;
  if (!json::findMember(firstInbound, "sniffing", sniffing)) return invalidProfile();
  // These values are JSON texts, which is why the strings carry their own quotes while the port is
  // a bare number.
  Members tun{{"port", "0"}, {"protocol", "\"tun\""}, {"settings", tunSettings().dump()}, {"tag", "\"tun\""}};
  if (sniffing != nullptr) tun.emplace_back("sniffing", sniffing->text());

  Members config{
      {"inbounds", "[" + objectText(std::move(tun)) + "]"},
      {"outbounds", std::move(coreDns.outbounds)},
      {"routing", std::move(coreDns.routing)},
      {"dns", std::string(dns->text())},
      {"log", Value{{"access", "none"}, {"loglevel", "warning"}}.dump()},
  };
  const json::RawValue* profileMeta = used["meta"];
  const Value metaRecord = profileMeta ? profileMeta->record() : Value();
  if (std::optional<Value> meta =
          trustedLoadMeta(profileMeta ? &metaRecord : nullptr, loadHints, loadProbeHints, now)) {
    // By default dump throws on strings that are not valid UTF-8; the replace handler writes a
    // replacement character instead, so such text cannot stop the rewrite.
    config.emplace_back("meta", meta->dump(-1, ' ', false, Value::error_handler_t::replace));
  }
  for (std::string_view name : {"observatory", "burstObservatory", "policy"}) {
    if (const json::RawValue* copied = used[name]) config.emplace_back(name, copied->text());
  }
  // The sorted names give one fixed order, from burstObservatory and dns to policy and routing.
  // Equal content thus gives equal text, which lets sameRuntimeConfig accept it on its first
  // comparison.
  return objectText(std::move(config));
}

std::string configRevision(std::string_view configuration) {
  std::optional<json::RawValue> document = json::RawValue::read(configuration, kMaxProfileDepth);
  std::optional<std::vector<json::RawMember>> members = document ? document->members() : std::nullopt;
  const json::RawValue* meta = nullptr;
  // A meta named twice gives an empty result, just like a missing one, so callers cannot tell the
  // two apart.
  if (!members || !json::findMember(*members, "meta", meta) || meta == nullptr) return {};
  const Value record = meta->record();
  if (!record.is_object()) return {};
  const Value* revision = member(record, "kaloRouteRevision");
  if (revision == nullptr || !revision->is_string() || !isHex24(revision->get_ref<const std::string&>())) return {};
  return revision->get<std::string>();
}

}  // namespace kalo::engine
