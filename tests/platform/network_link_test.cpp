// The quality and container selections over hand-made snapshots.
#include "platform/network_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kalo::platform {
namespace {

// A type without a medium of its own: its row has no kind, so it still counts as hardware, and the
// medium falls back to kOther.
constexpr int kInfiniband = 32;

// Puts the fields into the order that NetworkLink's aggregate initialisation wants: up moves from
// last to third, so that both flags can have defaults here. They are plain bools, and a swapped
// pair would still compile.
NetworkLink link(int index, std::string name, std::string kind, int type, std::string address, bool wireless = false,
                 bool up = true) {
  return NetworkLink{index, std::move(name), up, std::move(kind), type, std::move(address), wireless};
}

const NetworkLink kLoopback = link(1, "lo", "", hardware_type::kLoopback, "00:00:00:00:00:00");
const NetworkLink kWifi = link(2, "wlan0", "", hardware_type::kEther, "3c:22:fb:00:00:01", true);
const NetworkLink kEthernet = link(3, "enp3s0", "", hardware_type::kEther, "00:1b:21:0a:0b:0c");
// Type and address look like a real Ethernet card's; the kind marks it as virtual.
const NetworkLink kVeth = link(4, "veth0", "veth", hardware_type::kEther, "6a:00:00:00:00:04");
// Type kNone and no address, just like kModem below: names aside, only the kind makes this one
// virtual and the modem hardware.
const NetworkLink kTun = link(5, "kalo0", "tun", hardware_type::kNone, "");
const NetworkLink kModem = link(6, "wwan0", "wwan", hardware_type::kNone, "");
// Shares index 3 with kEthernet, and routes and neighbours refer to links by index, so a snapshot
// should hold one of the two, not both.
const NetworkLink kEthernetDown = link(3, "enp3s0", "", hardware_type::kEther, "00:1b:21:0a:0b:0c", false, false);

const std::string kGatewayMac = "00:00:5e:00:01:09";

// An empty gateway stands for a route straight out of the interface, as on the modem or the
// tunnel.
DefaultRoute v4(int index, std::uint32_t metric, std::string gateway) { return {index, false, metric, gateway}; }
DefaultRoute v6(int index, std::uint32_t metric, std::string gateway) { return {index, true, metric, gateway}; }

// One string covers four fields, so a failed comparison prints them together. Empty fields keep
// their separators: the modem without a gateway reads "link:wwan0 |  | 8 | ", with the space at
// the end.
std::string describe(const std::optional<SelectedLink>& selected) {
  if (!selected) return "none";
  return selected->id + " | " + selected->nic + " | " + std::to_string(selected->medium) + " | " + selected->name;
}

// The quality selection leaves the name empty and the container one fills it, so the two strings
// differ even where the same interface wins.
struct Case {
  const char* what;
  NetworkSnapshot snapshot;
  std::string quality;    // describe() of the expected selection
  std::string container;  // the same for the container lookup
};

// A snapshot lists links, default routes and neighbour entries. Quality wants exactly one routed
// interface that is up and listed, virtual ones counted; the container passes over virtual ones
// and takes the lowest metric, a tie giving none. In the dual-stack case enp3s0 ranks by its IPv6
// metric 100 and beats wlan0's 300, yet its id comes from its IPv4 gateway, whose route has metric
// 600. The entries copy the links above at program start, in order of definition, so the table has
// to stay below them.
const std::vector<Case> kCases = {
    {"one Wi-Fi interface with a default route",
     {{kLoopback, kWifi, kVeth}, {v4(2, 600, "192.0.2.1")}, {{2, "192.0.2.1", "aa:bb:cc:dd:ee:ff"}}},
     "192.0.2.1/aa:bb:cc:dd:ee:ff | 3c:22:fb:00:00:01 | 9 | ",
     "192.0.2.1/aa:bb:cc:dd:ee:ff | 3c:22:fb:00:00:01 | 9 | wlan0"},
    {"two hardware interfaces with default routes: the lower metric holds the container",
     {{kWifi, kEthernet}, {v4(2, 600, "192.0.2.1"), v4(3, 100, "198.51.100.1")}, {{3, "198.51.100.1", kGatewayMac}}},
     "none",
     "198.51.100.1/00:00:5e:00:01:09 | 00:1b:21:0a:0b:0c | 14 | enp3s0"},
    {"the same metric on two hardware interfaces",
     {{kWifi, kEthernet}, {v4(2, 100, "192.0.2.1"), v6(3, 100, "fe80::1")}, {}},
     "none",
     "none"},
    {"only virtual interfaces have default routes",
     {{kLoopback, kVeth, kTun}, {v4(4, 10, "10.0.0.1"), v4(5, 20, "")}, {}},
     "none",
     "none"},
    {"a VPN adapter beside the Wi-Fi: two routed interfaces for quality, the hardware one for the container",
     {{kWifi, kTun}, {v4(2, 600, "192.0.2.1"), v4(5, 50, "")}, {{2, "192.0.2.1", kGatewayMac}}},
     "none",
     "192.0.2.1/00:00:5e:00:01:09 | 3c:22:fb:00:00:01 | 9 | wlan0"},
    {"a single default route over a virtual interface", {{kEthernet, kTun}, {v4(5, 0, "")}, {}}, "none", "none"},
    {"an IPv6-only default route",
     {{kEthernet}, {v6(3, 1024, "fe80::1")}, {{3, "fe80::1", "00:00:5e:00:01:01"}}},
     "fe80::1/00:00:5e:00:01:01 | 00:1b:21:0a:0b:0c | 14 | ",
     "fe80::1/00:00:5e:00:01:01 | 00:1b:21:0a:0b:0c | 14 | enp3s0"},
    {"a gateway whose neighbour entry is on another interface",
     {{kWifi, kEthernetDown}, {v4(2, 600, "192.0.2.1")}, {{3, "192.0.2.1", "aa:bb:cc:dd:ee:ff"}}},
     "none",
     "none"},
    {"a gateway without a neighbour entry", {{kWifi}, {v4(2, 600, "192.0.2.1")}, {}}, "none", "none"},
    {"a gateway on a link without link-layer addresses needs no neighbour entry",
     {{kModem}, {v4(6, 0, "10.64.0.1")}, {}},
     "10.64.0.1 |  | 8 | ",
     "10.64.0.1 |  | 8 | wwan0"},
    {"an interface that is down keeps its default route but does not count",
     {{kWifi, kEthernetDown}, {v4(3, 10, "198.51.100.1"), v4(2, 600, "192.0.2.1")}, {{2, "192.0.2.1", kGatewayMac}}},
     "192.0.2.1/00:00:5e:00:01:09 | 3c:22:fb:00:00:01 | 9 | ",
     "192.0.2.1/00:00:5e:00:01:09 | 3c:22:fb:00:00:01 | 9 | wlan0"},
    {"only an interface that is down has a default route",
     {{kEthernetDown}, {v4(3, 10, "198.51.100.1")}, {}},
     "none",
     "none"},
    {"dual stack: the lowest metric of either family ranks, the IPv4 gateway names the network",
     {{kWifi, kEthernet},
      {v6(3, 100, "fe80::1"), v4(3, 600, "198.51.100.1"), v4(2, 300, "192.0.2.1")},
      {{3, "fe80::1", "00:00:5e:00:01:01"}, {3, "198.51.100.1", "00:00:5e:00:01:02"}}},
     "none",
     "198.51.100.1/00:00:5e:00:01:02 | 00:1b:21:0a:0b:0c | 14 | enp3s0"},
    {"of two IPv4 default routes on one interface the lower metric names the network",
     {{kEthernet},
      {v4(3, 700, "198.51.100.7"), v4(3, 200, "198.51.100.2")},
      {{3, "198.51.100.7", "00:00:5e:00:01:07"}, {3, "198.51.100.2", kGatewayMac}}},
     "198.51.100.2/00:00:5e:00:01:09 | 00:1b:21:0a:0b:0c | 14 | ",
     "198.51.100.2/00:00:5e:00:01:09 | 00:1b:21:0a:0b:0c | 14 | enp3s0"},
    {"a modem's data link without a gateway",
     {{kModem}, {v4(6, 0, ""), v6(6, 0, "")}, {}},
     "link:wwan0 |  | 8 | ",
     "link:wwan0 |  | 8 | wwan0"},
    {"a route to an interface the snapshot does not list is ignored",
     {{kWifi}, {v4(2, 600, "192.0.2.1"), v4(9, 1, "203.0.113.1")}, {{2, "192.0.2.1", kGatewayMac}}},
     "192.0.2.1/00:00:5e:00:01:09 | 3c:22:fb:00:00:01 | 9 | ",
     "192.0.2.1/00:00:5e:00:01:09 | 3c:22:fb:00:00:01 | 9 | wlan0"},
    {"no default route at all", {{kLoopback, kWifi}, {}, {}}, "none", "none"},
};

TEST(NetworkLinkSelection, MirrorsTheQualityAndContainerLookups) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    const std::optional<SelectedLink> quality = selectQualityLink(c.snapshot, &reason);
    EXPECT_EQ(describe(quality), c.quality);
    // A reason has to be given exactly when nothing is selected.
    EXPECT_EQ(quality.has_value(), reason.empty()) << reason;
    // Both calls share the string. Where quality refuses but the container is found, as with
    // metrics 600 and 100, text left from the first call could fail the second check.
    reason.clear();
    const std::optional<SelectedLink> container = selectContainerLink(c.snapshot, &reason);
    EXPECT_EQ(describe(container), c.container);
    EXPECT_EQ(container.has_value(), reason.empty()) << reason;
  }
}

TEST(NetworkLinkSelection, TellsHardwareAndMediaApart) {
  struct Row {
    NetworkLink link;
    bool hardware;
    int medium;
  };
  // The kind outranks the wireless flag: the last row has the flag and the Wi-Fi card's address,
  // yet as a vlan it is virtual and its medium is kOther. A kind alone does not mean virtual,
  // though: wwan and rmnet are hardware.
  const std::vector<Row> rows = {
      {kWifi, true, medium::kWifi},
      {kEthernet, true, medium::kEthernet},
      {kModem, true, medium::kCellular},
      {link(7, "rmnet_data0", "rmnet", hardware_type::kRawIp, ""), true, medium::kCellular},
      {link(8, "wwan1", "", hardware_type::kNone, ""), true, medium::kCellular},  // a modem in raw-IP mode
      {link(9, "ib0", "", kInfiniband, "80:00:00:48:fe:80"), true, medium::kOther},
      {kLoopback, false, medium::kOther},
      {kVeth, false, medium::kOther},
      {kTun, false, medium::kOther},
      {link(10, "br0", "bridge", hardware_type::kEther, "02:00:00:00:00:0a"), false, medium::kOther},
      {link(11, "wg0", "wireguard", hardware_type::kNone, ""), false, medium::kOther},
      {link(12, "wlan0.1", "vlan", hardware_type::kEther, "3c:22:fb:00:00:01", true), false, medium::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link.name);
    EXPECT_EQ(isHardwareLink(row.link), row.hardware);
    EXPECT_EQ(mediumOf(row.link), row.medium);
  }
}

}  // namespace
}  // namespace kalo::platform
