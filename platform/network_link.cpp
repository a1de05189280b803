// The two link selections; pure functions of a snapshot, the same on every
// system.
#include "platform/network_link.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace kalo::platform {
namespace {

// Software kinds that still stand for a modem's data path.
bool modemKind(std::string_view kind) { return kind == "wwan" || kind == "rmnet"; }

const NetworkLink* linkWithIndex(const NetworkSnapshot& snapshot, int index) {
  for (const NetworkLink& link : snapshot.links) {
    if (link.index == index) return &link;
  }
  return nullptr;
}

// The route that names the network behind `link`: IPv4 before IPv6, then
// the lowest metric, then the first listed.
const DefaultRoute* identifyingRoute(const NetworkSnapshot& snapshot, const NetworkLink& link) {
  const DefaultRoute* best = nullptr;
  for (const DefaultRoute& route : snapshot.defaultRoutes) {
    if (route.interfaceIndex != link.index) continue;
    if (best == nullptr || (!route.ipv6 && best->ipv6) || (route.ipv6 == best->ipv6 && route.metric < best->metric)) {
      best = &route;
    }
  }
  return best;
}

// The network's id, or nothing while the gateway's link-layer address is not
// known: the id would otherwise change once the gateway is resolved, and one
// network would have two keys.
std::optional<std::string> networkId(const NetworkSnapshot& snapshot, const NetworkLink& link) {
  const DefaultRoute* route = identifyingRoute(snapshot, link);
  if (route == nullptr || route->gateway.empty()) return "link:" + link.name;
  // A link without link-layer addresses (a modem in raw-IP mode) has no
  // neighbour table to ask: its gateway alone names the network.
  if (link.hardwareAddress.empty()) return route->gateway;
  for (const Neighbour& neighbour : snapshot.neighbours) {
    if (neighbour.interfaceIndex == link.index && neighbour.address == route->gateway &&
        !neighbour.linkAddress.empty()) {
      return route->gateway + "/" + neighbour.linkAddress;
    }
  }
  return std::nullopt;
}

std::optional<SelectedLink> selected(const NetworkSnapshot& snapshot, const NetworkLink& link, std::string* reason) {
  std::optional<std::string> id = networkId(snapshot, link);
  if (!id) {
    if (reason != nullptr) *reason = "the gateway of " + link.name + " has no resolved neighbour entry";
    return std::nullopt;
  }
  return SelectedLink{std::move(*id), link.hardwareAddress, mediumOf(link), ""};
}

// Each interface that is up and has a default route, with its lowest metric.
std::map<int, std::uint32_t> routedInterfaces(const NetworkSnapshot& snapshot) {
  std::map<int, std::uint32_t> lowest;
  for (const DefaultRoute& route : snapshot.defaultRoutes) {
    const NetworkLink* link = linkWithIndex(snapshot, route.interfaceIndex);
    if (link == nullptr || !link->up) continue;
    auto [at, added] = lowest.emplace(route.interfaceIndex, route.metric);
    if (!added) at->second = std::min(at->second, route.metric);
  }
  return lowest;
}

std::nullopt_t fail(std::string* reason, std::string why) {
  if (reason != nullptr) *reason = std::move(why);
  return std::nullopt;
}

}  // namespace

bool isHardwareLink(const NetworkLink& link) {
  return link.hardwareType != hardware_type::kLoopback && (link.kind.empty() || modemKind(link.kind));
}

int mediumOf(const NetworkLink& link) {
  if (!isHardwareLink(link)) return medium::kOther;
  if (link.wireless) return medium::kWifi;
  if (modemKind(link.kind) || link.hardwareType == hardware_type::kNone || link.hardwareType == hardware_type::kRawIp) {
    return medium::kCellular;
  }
  return link.hardwareType == hardware_type::kEther ? medium::kEthernet : medium::kOther;
}

std::optional<SelectedLink> selectQualityLink(const NetworkSnapshot& snapshot, std::string* reason) {
  const std::map<int, std::uint32_t> routed = routedInterfaces(snapshot);
  if (routed.size() != 1) {
    return fail(reason, std::to_string(routed.size()) + " interfaces that are up have a default route");
  }
  const NetworkLink& link = *linkWithIndex(snapshot, routed.begin()->first);
  if (!isHardwareLink(link)) return fail(reason, "the default route leads over the virtual interface " + link.name);
  return selected(snapshot, link, reason);
}

std::optional<SelectedLink> selectContainerLink(const NetworkSnapshot& snapshot, std::string* reason) {
  const NetworkLink* best = nullptr;
  std::uint32_t bestMetric = 0;
  bool tie = false;
  for (const auto& [index, metric] : routedInterfaces(snapshot)) {
    const NetworkLink& link = *linkWithIndex(snapshot, index);
    if (!isHardwareLink(link)) continue;
    if (best == nullptr || metric < bestMetric) {
      best = &link;
      bestMetric = metric;
      tie = false;
    } else if (metric == bestMetric) {
      tie = true;
    }
  }
  if (best == nullptr) return fail(reason, "no hardware interface that is up has a default route");
  if (tie) return fail(reason, "several hardware interfaces share the lowest default-route metric");
  std::optional<SelectedLink> link = selected(snapshot, *best, reason);
  if (link) link->name = best->name;
  return link;
}

}  // namespace kalo::platform
