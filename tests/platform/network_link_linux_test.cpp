// The snapshot reader against the kernel, in a network namespace of this
// test's own thread: a veth pair and a tap adapter with addresses, default
// routes and a neighbour entry, made through netlink. Needs root.
#include "platform/handle.h"
#include "platform/network_link.h"
#include "tests/support/netlink_builder.h"
#include "tests/support/network_namespace.h"

// Before the kernel headers, which then leave its names alone.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalo::platform {
namespace {

using testing_support::Buffer;
using testing_support::ipv4;
using testing_support::ipv6;
using testing_support::Payload;
using testing_support::routeOf;

using testing_support::Configurator;
using testing_support::ThreadNetworkNamespace;
using testing_support::why;

// Builds a small network in a private namespace and checks what readNetworkSnapshot() reports of
// it. The thread enters the namespace first; then links are made and set up, and only after that
// addresses, routes and neighbours, since each step relies on the one before. The snapshot is read
// again until the veth pair shows as up, and once more after the tap adapter is closed. Index 0 in
// this header leaves the choice of index to the kernel when a link is created.
ifinfomsg linkAt(int index) {
  ifinfomsg head{};
  head.ifi_index = index;
  return head;
}

// ifi_change is the mask of flags to alter, so the request sets IFF_UP and leaves the link's other
// flags as they are.
ifinfomsg upAt(int index) {
  ifinfomsg head = linkAt(index);
  head.ifi_flags = IFF_UP;
  head.ifi_change = IFF_UP;
  return head;
}

ifaddrmsg addressAt(int index, unsigned char prefix) {
  ifaddrmsg head{};
  head.ifa_family = AF_INET;
  head.ifa_prefixlen = prefix;
  head.ifa_index = static_cast<unsigned>(index);
  return head;
}

// A permanent entry is neither probed nor aged by the kernel, so it stays for the whole test
// though no host answers.
ndmsg permanentNeighbourAt(int index) {
  ndmsg head{};
  head.ndm_family = AF_INET;
  head.ndm_ifindex = index;
  head.ndm_state = NUD_PERMANENT;
  return head;
}

// The pointer leads into the snapshot's own vector and is valid only until that snapshot is
// assigned anew. Null means that no link has the name.
const NetworkLink* named(const NetworkSnapshot& snapshot, const std::string& name) {
  for (const NetworkLink& link : snapshot.links) {
    if (link.name == name) return &link;
  }
  return nullptr;
}

// Sorted, so that the comparison does not depend on the order in which the kernel lists routes.
// The order is that of text, not of metrics, which is enough as both sides pass through here.
std::vector<std::string> describe(const std::vector<DefaultRoute>& routes) {
  std::vector<std::string> out;
  for (const DefaultRoute& r : routes) {
    out.push_back(std::to_string(r.interfaceIndex) + (r.ipv6 ? " v6 " : " v4 ") + std::to_string(r.metric) + " " +
                  r.gateway);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NetworkSnapshotReader, ShowsTheNamespacesLinksDefaultRoutesAndGatewayNeighbours) {
  ThreadNetworkNamespace space;
  // Without the rights to make a namespace the test is skipped with the reason, before anything is
  // changed.
  if (const std::optional<std::string> reason = space.enter()) GTEST_SKIP() << *reason;

  // A new namespace holds only its loopback interface, down and without routes.
  std::string error;
  std::optional<NetworkSnapshot> empty = readNetworkSnapshot(&error);
  ASSERT_TRUE(empty) << error;
  ASSERT_EQ(empty->links.size(), 1u);
  EXPECT_EQ(empty->links[0].name, "lo");
  EXPECT_EQ(empty->links[0].hardwareType, ARPHRD_LOOPBACK);
  EXPECT_FALSE(empty->links[0].up);
  EXPECT_TRUE(empty->defaultRoutes.empty());

  // Comes after enter(), because a netlink socket stays in the network namespace it was opened in.
  Configurator kernel;
  // The peer is described like a link of its own, with a link header before its name, and is
  // nested in VETH_INFO_PEER, then IFLA_INFO_DATA, then IFLA_LINKINFO. One request thus makes both
  // ends.
  const Payload peer = Payload(linkAt(0)).text(IFLA_IFNAME, "kveth1");
  const Payload vethData = Payload().attribute(VETH_INFO_PEER, peer.bytes());
  const Payload vethInfo = Payload().text(IFLA_INFO_KIND, "veth").attribute(IFLA_INFO_DATA, vethData.bytes());
  ASSERT_EQ(kernel.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL,
                           Payload(linkAt(0))
                               .text(IFLA_IFNAME, "kveth0")
                               .attribute(IFLA_ADDRESS, {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34})
                               .attribute(IFLA_LINKINFO, vethInfo.bytes())),
            0);

  // The tap adapter lives while its file is open.
  Handle tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(tap) << why("no /dev/net/tun");
  // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name keeps
  // its closing null.
  ifreq request{};
  std::strncpy(request.ifr_name, "ktap0", IFNAMSIZ - 1);
  // IFF_TAP asks for an adapter that carries Ethernet frames, which is why its hardware type is
  // checked as Ethernet further down.
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  ASSERT_EQ(::ioctl(tap.native(), TUNSETIFF, &request), 0) << why("TUNSETIFF");

  // if_nametoindex() gives 0 for an unknown name, hence the checks for more than 0 before the
  // indices are used.
  const int veth0 = static_cast<int>(::if_nametoindex("kveth0"));
  const int veth1 = static_cast<int>(::if_nametoindex("kveth1"));
  const int tapIndex = static_cast<int>(::if_nametoindex("ktap0"));
  ASSERT_GT(veth0, 0);
  ASSERT_GT(veth1, 0);
  ASSERT_GT(tapIndex, 0);
  // Both ends must be set up: a veth end has carrier only while its peer is up too, and the wait
  // below would otherwise run out.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(upAt(veth0))), 0);
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(upAt(veth1))), 0);
  // Sets a fixed address in the same request, so that the snapshot can be compared with a known
  // value.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0,
                           Payload(upAt(tapIndex)).attribute(IFLA_ADDRESS, {0x02, 0x00, 0x00, 0x00, 0x0a, 0x0b})),
            0);

  ASSERT_EQ(kernel.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL,
                           Payload(addressAt(veth0, 24))
                               .attribute(IFA_LOCAL, ipv4("192.0.2.10"))
                               .attribute(IFA_ADDRESS, ipv4("192.0.2.10"))),
            0);
  ASSERT_EQ(kernel.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL,
                           Payload(addressAt(veth1, 24))
                               .attribute(IFA_LOCAL, ipv4("10.9.0.2"))
                               .attribute(IFA_ADDRESS, ipv4("10.9.0.2"))),
            0);

  // Gives the kernel's answer, 0 for success. Without a destination the route is a default one;
  // the exclusive flag makes a second, equal route an error instead of a silent success.
  const auto route = [&](const rtmsg& head, int index, std::uint32_t metric, const Buffer& gateway,
                         const Buffer& destination = {}) {
    Payload payload = Payload(head).u32(RTA_OIF, static_cast<std::uint32_t>(index)).u32(RTA_PRIORITY, metric);
    payload.attribute(RTA_GATEWAY, gateway);
    if (!destination.empty()) payload.attribute(RTA_DST, destination);
    return kernel.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, payload);
  };
  ASSERT_EQ(route(routeOf(AF_INET), veth0, 50, ipv4("192.0.2.1")), 0);
  ASSERT_EQ(route(routeOf(AF_INET), veth1, 700, ipv4("10.9.0.1")), 0);
  // A link-local gateway needs no IPv6 address set by hand; the interface index says on which link
  // it is.
  ASSERT_EQ(route(routeOf(AF_INET6), tapIndex, 300, ipv6("fe80::1")), 0);
  // Neither a narrower route nor another table's default route counts.
  ASSERT_EQ(route(routeOf(AF_INET, 24), veth0, 5, ipv4("192.0.2.1"), ipv4("198.51.100.0")), 0);
  // Its metric of 5 is better than the 50 in the main table, so a reader that ignored tables would
  // show it.
  ASSERT_EQ(route(routeOf(AF_INET, 0, 100), veth0, 5, ipv4("192.0.2.1")), 0);

  // The first gateway's entry, and one of a host that is no gateway.
  for (const auto& [host, last] : {std::pair{"192.0.2.1", 0x01}, std::pair{"192.0.2.99", 0x63}}) {
    // Replacing is allowed in case the kernel already holds an entry for the host. The second
    // host's last byte, 0x63, is the 99 of its address.
    ASSERT_EQ(
        kernel.request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE,
                       Payload(permanentNeighbourAt(veth0))
                           .attribute(NDA_DST, ipv4(host))
                           .attribute(NDA_LLADDR, {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(last)})),
        0);
  }

  // The kernel marks a link running a moment after its carrier comes (at
  // most a second later); until then the veth pair shows as not up.
  std::optional<NetworkSnapshot> snapshot;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reads at least once. If the time runs out, the last snapshot goes on to the checks below, and
  // those report which link was not up.
  do {
    snapshot = readNetworkSnapshot(&error);
    ASSERT_TRUE(snapshot) << error;
    const auto up = [&](const char* name) { return named(*snapshot, name) && named(*snapshot, name)->up; };
    if (up("kveth0") && up("kveth1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // The loopback interface, the two veth ends and the tap adapter.
  ASSERT_EQ(snapshot->links.size(), 4u);
  const NetworkLink* first = named(*snapshot, "kveth0");
  const NetworkLink* second = named(*snapshot, "kveth1");
  const NetworkLink* tapLink = named(*snapshot, "ktap0");
  // Stops the test here if one is missing, since the lines below follow all three pointers.
  ASSERT_TRUE(first && second && tapLink);
  EXPECT_EQ(first->index, veth0);
  EXPECT_EQ(first->kind, "veth");
  EXPECT_EQ(first->hardwareType, ARPHRD_ETHER);
  EXPECT_EQ(first->hardwareAddress, "0a:bc:de:f0:12:34");
  EXPECT_TRUE(first->up);
  EXPECT_EQ(second->kind, "veth");
  EXPECT_TRUE(second->up);
  EXPECT_EQ(tapLink->index, tapIndex);
  // The kernel uses one driver name for tun and tap adapters alike; what tells this one apart is
  // its Ethernet hardware type.
  EXPECT_EQ(tapLink->kind, "tun");
  EXPECT_EQ(tapLink->hardwareType, ARPHRD_ETHER);
  EXPECT_EQ(tapLink->hardwareAddress, "02:00:00:00:0a:0b");
  EXPECT_TRUE(tapLink->up);
  for (const NetworkLink& link : snapshot->links) EXPECT_FALSE(link.wireless) << link.name;

  EXPECT_EQ(
      describe(snapshot->defaultRoutes),
      describe({{veth0, false, 50, "192.0.2.1"}, {veth1, false, 700, "10.9.0.1"}, {tapIndex, true, 300, "fe80::1"}}));
  ASSERT_EQ(snapshot->neighbours.size(), 1u);
  EXPECT_EQ(snapshot->neighbours[0].interfaceIndex, veth0);
  EXPECT_EQ(snapshot->neighbours[0].address, "192.0.2.1");
  EXPECT_EQ(snapshot->neighbours[0].linkAddress, "02:00:00:00:00:01");

  // Only virtual interfaces carry the default routes here.
  EXPECT_FALSE(selectQualityLink(*snapshot));
  EXPECT_FALSE(selectContainerLink(*snapshot));

  // With its file closed the tap adapter goes, and its route with it.
  tap.reset();
  // Replaces the snapshot that first, second and tapLink point into, so they must not be used from
  // here on.
  snapshot = readNetworkSnapshot(&error);
  ASSERT_TRUE(snapshot) << error;
  EXPECT_EQ(named(*snapshot, "ktap0"), nullptr);
  EXPECT_EQ(describe(snapshot->defaultRoutes),
            describe({{veth0, false, 50, "192.0.2.1"}, {veth1, false, 700, "10.9.0.1"}}));
}

}  // namespace
}  // namespace kalo::platform
