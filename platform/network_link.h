#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalo::platform {

// Hardware types the link selections tell apart: the kernel's ARPHRD_*
// numbers, which are part of its stable interface.
namespace hardware_type {
inline constexpr int kEther = 1;    // Ethernet and Wi-Fi
inline constexpr int kRawIp = 519;  // raw IP, as some modems present their data path
inline constexpr int kLoopback = 772;
inline constexpr int kNone = 0xFFFE;  // no link-layer header: TUN adapters, modems in raw-IP mode
}  // namespace hardware_type

// One network interface as the kernel lists it.
struct NetworkLink {
  int index = 0;
  std::string name;
  bool up = false;       // administratively up and running (carrier present)
  std::string kind;      // the software link kind ("veth", "tun", "bridge", "wireguard", ...); empty for a NIC
  int hardwareType = 0;  // see hardware_type
  // The permanent hardware address when the device has one, else the current
  // one; lower-case hexadecimal bytes joined by ":"; empty when there is none.
  std::string hardwareAddress;
  bool wireless = false;  // a Wi-Fi interface (known to the kernel's wireless configuration)
};

// A route of the main table towards every destination (IPv4 0.0.0.0/0 or IPv6 ::/0).
struct DefaultRoute {
  int interfaceIndex = 0;
  bool ipv6 = false;
  std::uint32_t metric = 0;  // the route's priority; lower wins
  std::string gateway;       // the next hop's address text; empty for a route straight onto the link
};

// A resolved entry of the neighbour table.
struct Neighbour {
  int interfaceIndex = 0;
  std::string address;      // in the form DefaultRoute::gateway uses
  std::string linkAddress;  // in the form NetworkLink::hardwareAddress uses
};

struct NetworkSnapshot {
  std::vector<NetworkLink> links;
  std::vector<DefaultRoute> defaultRoutes;
  // Only the entries of the default routes' gateways.
  std::vector<Neighbour> neighbours;
};

// Reads the interfaces, default routes and gateway neighbours of this
// process's network namespace from the kernel; runs no program. Nothing, and
// why in `error` when given, when the kernel cannot be asked or answers
// something malformed.
std::optional<NetworkSnapshot> readNetworkSnapshot(std::string* error = nullptr);

// Physical media of a selected link, in the numbering the app's link reader
// maps to transports.
namespace medium {
inline constexpr int kOther = 0;
inline constexpr int kCellular = 8;
inline constexpr int kWifi = 9;
inline constexpr int kEthernet = 14;
}  // namespace medium

// The link the machine reaches the Internet through.
struct SelectedLink {
  // The network behind the link: the gateway's address, "/" and its
  // link-layer address from the neighbour table ("192.0.2.1/aa:bb:cc:dd:ee:ff");
  // the gateway's address alone on a link without link-layer addresses;
  // "link:" and the interface name when the default route has no gateway. Of
  // several default routes on the interface, the IPv4 one with the lowest
  // metric, else the IPv6 one. A gateway that the neighbour table does not
  // resolve selects no link, so that a network has one id.
  std::string id;
  std::string nic;  // the interface's hardware address (NetworkLink::hardwareAddress)
  int medium = medium::kOther;
  std::string name;  // the interface's name; set only by selectContainerLink
};

// A hardware interface: not loopback, and no software link kind (the modem
// data links "wwan" and "rmnet" count as hardware).
bool isHardwareLink(const NetworkLink& link);

// Wi-Fi for a wireless interface; cellular for a modem data link (kind
// "wwan" or "rmnet", or a hardware interface without link-layer header,
// hardware_type::kNone or kRawIp); Ethernet for another hardware
// interface of hardware_type::kEther; else other.
int mediumOf(const NetworkLink& link);

// The quality lookup: exactly one interface that is up has a default route,
// and it is a hardware interface. Nothing otherwise, and why in `reason`
// when given.
std::optional<SelectedLink> selectQualityLink(const NetworkSnapshot& snapshot, std::string* reason = nullptr);

// The container lookup: among the hardware interfaces that are up and have
// a default route, the one whose lowest default-route metric (IPv4 and IPv6
// alike) is lowest. Nothing when there is none or that metric is shared by
// several interfaces, and why in `reason` when given.
std::optional<SelectedLink> selectContainerLink(const NetworkSnapshot& snapshot, std::string* reason = nullptr);

}  // namespace kalo::platform
