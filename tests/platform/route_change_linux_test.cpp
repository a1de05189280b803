// Default-route change notices: the parser on hand-made datagrams, and the
// watch against the kernel in a network namespace of this test's own thread
// (a veth pair with an address, configured through netlink; needs root).
#include "platform/route_change.h"
#include "tests/support/netlink_builder.h"
#include "tests/support/network_namespace.h"

// Before the kernel headers, which then leave its names alone.
#include <net/if.h>

#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kalo::platform {
namespace {

using testing_support::Buffer;
using testing_support::ipv4;
using testing_support::ipv6;
using testing_support::message;
using testing_support::Payload;
using testing_support::routeOf;

// Builds netlink messages by hand and checks which of them count as a change of the default route,
// then repeats the question with real notices from the kernel. The small builders make the fixed
// headers and whole datagrams; the parser tests hand these to defaultRouteChanged, while the watch
// tests use the same payloads as requests that alter a private network namespace. There the order
// matters: enter the namespace, open the watch, change something, then call readChanges, which
// empties the queue so that the next call answers for later changes alone.
ifinfomsg linkOf(int index, unsigned flags = 0, unsigned change = 0) {
  ifinfomsg head{};
  head.ifi_index = index;
  head.ifi_flags = flags;
  head.ifi_change = change;
  return head;
}

ifaddrmsg addressOf(unsigned char family, int index, unsigned char prefix) {
  ifaddrmsg head{};
  head.ifa_family = family;
  head.ifa_prefixlen = prefix;
  head.ifa_index = static_cast<unsigned>(index);
  return head;
}

Buffer notice(std::uint16_t type, const Payload& payload) {
  Buffer datagram;
  message(datagram, type, payload.bytes(), 0, 0);
  return datagram;
}

// One netlink datagram may carry several messages; this puts a change before, after or between
// others.
Buffer joined(const std::vector<Buffer>& datagrams) {
  Buffer all;
  for (const Buffer& part : datagrams) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The length is the first field of a netlink header, so overwriting the first four bytes changes
// what the message claims while its real bytes stay the same.
Buffer withLength(Buffer datagram, std::uint32_t length) {
  std::memcpy(datagram.data(), &length, sizeof length);
  return datagram;
}

TEST(DefaultRouteChanged, TellsDefaultRouteChangesFromOtherNotices) {
  const Buffer ipv4Default = notice(RTM_NEWROUTE, Payload(routeOf(AF_INET))
                                                      .u32(RTA_OIF, 3)
                                                      .attribute(RTA_GATEWAY, ipv4("192.0.2.1"))
                                                      .u32(RTA_TABLE, RT_TABLE_MAIN));
  const Buffer narrow = notice(RTM_NEWROUTE, Payload(routeOf(AF_INET, 16))
                                                 .attribute(RTA_DST, ipv4("198.18.0.0"))
                                                 .u32(RTA_OIF, 3)
                                                 .attribute(RTA_GATEWAY, ipv4("192.0.2.1")));
  // Apart from the cloned flag this is a default route like the others, so the flag alone has to
  // rule it out.
  rtmsg cached = routeOf(AF_INET6);
  cached.rtm_flags = RTM_F_CLONED;
  // A link that goes down: as the kernel reports `ip link set down`.
  const Buffer linkDown = notice(RTM_NEWLINK, Payload(linkOf(3, IFF_BROADCAST | IFF_MULTICAST, IFF_UP)));

  // The sender is a netlink port id, where 0 is the kernel. The row with 4242 repeats the first
  // row's datagram and must be ignored for its sender alone.
  struct Row {
    const char* what;
    Buffer datagram;
    bool changed;
    std::uint32_t sender = 0;
  };
  // A route counts when its prefix length is 0, whatever its table, unless it is a local,
  // multicast or cache entry. A link going down has IFF_UP clear in its flags and set in its
  // change mask; a new link that is still down has a mask of all ones and does not count. A
  // malformed message voids the whole datagram, even with a real change before it. The lengths 8
  // and 10 lie below the 16 bytes of a netlink header, and 4096 lies beyond the data.
  const std::vector<Row> rows = {
      {"IPv4 default route added", ipv4Default, true},
      {"IPv6 default route removed",
       notice(RTM_DELROUTE, Payload(routeOf(AF_INET6)).attribute(RTA_GATEWAY, ipv6("fe80::1")).u32(RTA_OIF, 2)), true},
      {"default route of another table",
       notice(RTM_NEWROUTE, Payload(routeOf(AF_INET, 0, RT_TABLE_COMPAT)).u32(RTA_TABLE, 51820).u32(RTA_OIF, 4)), true},
      {"unreachable default route", notice(RTM_NEWROUTE, Payload(routeOf(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNREACHABLE))),
       true},
      {"IPv4 /16 route added", narrow, false},
      {"route of the local table", notice(RTM_NEWROUTE, Payload(routeOf(AF_INET, 0, RT_TABLE_LOCAL, RTN_LOCAL))),
       false},
      {"route cache entry", notice(RTM_DELROUTE, Payload(cached)), false},
      {"multicast route", notice(RTM_NEWROUTE, Payload(routeOf(RTNL_FAMILY_IPMR))), false},
      {"link down", linkDown, true},
      {"link up", notice(RTM_NEWLINK, Payload(linkOf(3, IFF_UP | IFF_BROADCAST, IFF_UP))), false},
      {"carrier lost on a link that stays up",
       notice(RTM_NEWLINK, Payload(linkOf(3, IFF_UP | IFF_BROADCAST, 0)).text(IFLA_IFNAME, "kveth0")), false},
      {"new link, still down", notice(RTM_NEWLINK, Payload(linkOf(3, IFF_BROADCAST, ~0U))), false},
      {"link deleted", notice(RTM_DELLINK, Payload(linkOf(3, IFF_BROADCAST, ~0U))), true},
      {"IPv4 address deleted",
       notice(RTM_DELADDR, Payload(addressOf(AF_INET, 3, 24)).attribute(IFA_LOCAL, ipv4("192.0.2.10"))), true},
      {"IPv4 address added",
       notice(RTM_NEWADDR, Payload(addressOf(AF_INET, 3, 24)).attribute(IFA_LOCAL, ipv4("192.0.2.10"))), false},
      {"IPv6 address deleted",
       notice(RTM_DELADDR, Payload(addressOf(AF_INET6, 3, 64)).attribute(IFA_ADDRESS, ipv6("2001:db8::10"))), false},
      {"neighbour entry", notice(RTM_NEWNEIGH, Payload(addressOf(AF_INET, 3, 0))), false},
      {"the kernel lost notices", notice(NLMSG_OVERRUN, Payload()), true},
      {"end of a dump", notice(NLMSG_DONE, Payload(0)), false},
      {"two notices, the second the change", joined({narrow, linkDown}), true},
      {"two notices, neither a change", joined({narrow, narrow}), false},
      {"not from the kernel", ipv4Default, false, 4242},
      {"empty datagram", {}, false},
      {"message cut short", Buffer(ipv4Default.begin(), ipv4Default.end() - 4), false},
      {"message length past the datagram", withLength(ipv4Default, 4096), false},
      {"message length below its header", withLength(ipv4Default, 8), false},
      {"header cut short", Buffer(ipv4Default.begin(), ipv4Default.begin() + 10), false},
      {"change before a cut message", joined({ipv4Default, Buffer(narrow.begin(), narrow.begin() + 20)}), false},
      {"route message shorter than its header", notice(RTM_NEWROUTE, Payload(std::uint32_t{AF_INET})), false},
      {"link message shorter than its header", notice(RTM_DELLINK, Payload(std::uint32_t{3})), false},
      {"address message shorter than its header", notice(RTM_DELADDR, Payload(std::uint32_t{AF_INET})), false},
      {"change beside a malformed message",
       joined({linkDown, notice(RTM_NEWLINK, Payload(std::uint32_t{0})), ipv4Default}), false},
  };
  // The trace names the row, as a failed comparison of two bools would not tell which one it was.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(defaultRouteChanged(row.datagram, row.sender), row.changed);
  }
}

// Every cut of a datagram whose last message is the change tells of none:
// that message is never read from bytes the datagram does not have.
TEST(DefaultRouteChanged, ReadsNoCutMessage) {
  Buffer datagram;
  // A /24 route is no change, so a cut that leaves this message whole and drops the next one must
  // also give false.
  message(datagram, RTM_NEWROUTE, Payload(routeOf(AF_INET, 24)).u32(RTA_OIF, 3).bytes(), 0, 0);
  message(datagram, RTM_DELADDR, Payload(addressOf(AF_INET, 3, 24)).attribute(IFA_LOCAL, ipv4("192.0.2.10")).bytes(), 0,
          0);
  // The full datagram has to count first, or the refusals in the loop would prove nothing about
  // the cuts.
  ASSERT_TRUE(defaultRouteChanged(datagram, 0));
  for (std::size_t length = 0; length < datagram.size(); ++length) {
    SCOPED_TRACE(length);
    // A copy of exactly `length` bytes, so that a read past it is caught by the sanitizers.
    const std::vector<std::uint8_t> cut(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(defaultRouteChanged(cut, 0));
  }
}

using testing_support::Configurator;
using testing_support::ThreadNetworkNamespace;
using testing_support::why;

// Adds or deletes an IPv4 route over link `index`.
int route(Configurator& kernel, std::uint16_t type, const char* destination, unsigned char length, int index,
          const char* gateway) {
  rtmsg head = routeOf(AF_INET, length);
  // Without a gateway the destination is directly on the link, which the kernel expects the scope
  // to say.
  if (gateway == nullptr) head.rtm_scope = RT_SCOPE_LINK;
  Payload payload = Payload(head).u32(RTA_OIF, static_cast<std::uint32_t>(index));
  // A default route has length 0 and carries no destination attribute, so callers may pass a null
  // destination for it.
  if (length != 0) payload.attribute(RTA_DST, ipv4(destination));
  if (gateway != nullptr) payload.attribute(RTA_GATEWAY, ipv4(gateway));
  // With these flags the kernel refuses a route that already exists instead of passing over it, so
  // a result of 0 means that a route was really added and a notice is due.
  return kernel.request(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, payload);
}

TEST(RouteChangeWatch, HearsTheKernelsDefaultRouteChangesInANamespace) {
  // A socket belongs to the namespace in which it is made. Both the watch and the configurator
  // must therefore be created after this succeeds, or they would work on the machine's real
  // network.
  ThreadNetworkNamespace space;
  if (const std::optional<std::string> reason = space.enter()) GTEST_SKIP() << *reason;

  std::string error;
  std::optional<RouteChangeWatch> watch = RouteChangeWatch::open(&error);
  ASSERT_TRUE(watch) << error;
  ASSERT_GE(watch->descriptor(), 0);
  EXPECT_FALSE(watch->readChanges());  // nothing waits: returns at once

  Configurator kernel;
  // The other end of the pair is described by a complete link message of its own, header and name,
  // nested in the attributes of the first. Index 0 leaves the choice of number to the kernel,
  // which is why both are looked up by name afterwards.
  const Payload peer = Payload(linkOf(0)).text(IFLA_IFNAME, "kveth1");
  const Payload vethData = Payload().attribute(VETH_INFO_PEER, peer.bytes());
  const Payload vethInfo = Payload().text(IFLA_INFO_KIND, "veth").attribute(IFLA_INFO_DATA, vethData.bytes());
  ASSERT_EQ(kernel.request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL,
                           Payload(linkOf(0)).text(IFLA_IFNAME, "kveth0").attribute(IFLA_LINKINFO, vethInfo.bytes())),
            0);
  const int veth0 = static_cast<int>(::if_nametoindex("kveth0"));
  const int veth1 = static_cast<int>(::if_nametoindex("kveth1"));
  ASSERT_GT(veth0, 0);
  ASSERT_GT(veth1, 0);
  // Both ends are brought up, since a veth end has a carrier only while its peer is up too.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth0, IFF_UP, IFF_UP))), 0);
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth1, IFF_UP, IFF_UP))), 0);
  const Payload address = Payload(addressOf(AF_INET, veth0, 24))
                              .attribute(IFA_LOCAL, ipv4("192.0.2.10"))
                              .attribute(IFA_ADDRESS, ipv4("192.0.2.10"));
  ASSERT_EQ(kernel.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address), 0);
  // New links, links brought up and an address added change no default route.
  EXPECT_FALSE(watch->readChanges());

  // A route through the same gateway but with a /16 prefix: the gateway alone must not make it
  // count.
  ASSERT_EQ(route(kernel, RTM_NEWROUTE, "198.18.0.0", 16, veth0, "192.0.2.1"), 0);
  EXPECT_FALSE(watch->readChanges());

  ASSERT_EQ(route(kernel, RTM_NEWROUTE, nullptr, 0, veth0, "192.0.2.1"), 0);
  EXPECT_TRUE(watch->readChanges());
  EXPECT_FALSE(watch->readChanges());  // all of it was read

  // A default-route notice sent by another process, straight to the watch's port.
  sockaddr_nl own{};
  socklen_t ownSize = sizeof own;
  ASSERT_EQ(::getsockname(watch->descriptor(), reinterpret_cast<sockaddr*>(&own), &ownSize), 0) << why("getsockname");
  // Port 0 is the kernel's own, so with a zero here the message below would go to the kernel and
  // never test the watch.
  ASSERT_NE(own.nl_pid, 0u);
  Buffer forged;
  message(forged, RTM_NEWROUTE, Payload(routeOf(AF_INET)).u32(RTA_OIF, static_cast<std::uint32_t>(veth0)).bytes(), 0,
          0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = own.nl_pid;
  ASSERT_EQ(::sendto(kernel.socket().native(), forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(forged.size()))
      << why("sendto");
  EXPECT_FALSE(watch->readChanges());

  // The kernel drops the default route over the address without a notice.
  ASSERT_EQ(kernel.request(RTM_DELADDR, 0, address), 0);
  // The notice of the deleted address has to stand in for the one about the route that the kernel
  // does not send.
  EXPECT_TRUE(watch->readChanges());

  // As `ip link set down` asks it.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth0, 0, IFF_UP))), 0);
  EXPECT_TRUE(watch->readChanges());
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth0, IFF_UP, IFF_UP))), 0);
  // Coming up again also changes IFF_UP, but towards set, and the default route that was there is
  // gone already.
  EXPECT_FALSE(watch->readChanges());

  // With both ends down, deleting the pair gives only the deletions.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth0, 0, IFF_UP))), 0);
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(veth1, 0, IFF_UP))), 0);
  // Reads the notices of both ends going down, so that the next true can come from the deletion
  // alone.
  EXPECT_TRUE(watch->readChanges());
  ASSERT_EQ(kernel.request(RTM_DELLINK, 0, Payload(linkOf(veth0))), 0);
  // Deleting one end removes its peer as well; the one call reads what both deletions sent, which
  // leaves nothing for the next.
  EXPECT_TRUE(watch->readChanges());
  EXPECT_FALSE(watch->readChanges());
}

// Notices the kernel had to drop, as the receive queue was full, count as a
// change: they may have been one.
TEST(RouteChangeWatch, CountsLostNoticesAsAChange) {
  ThreadNetworkNamespace space;
  if (const std::optional<std::string> reason = space.enter()) GTEST_SKIP() << *reason;

  std::string error;
  std::optional<RouteChangeWatch> watch = RouteChangeWatch::open(&error);
  ASSERT_TRUE(watch) << error;
  Configurator kernel;
  // In a new namespace the loopback link is down, and the routes below need it up. This is done
  // and read before the queue is made small, so its notices cannot be among the lost ones.
  ASSERT_EQ(kernel.request(RTM_NEWLINK, 0, Payload(linkOf(1, IFF_UP, IFF_UP))), 0);  // the loopback link
  EXPECT_FALSE(watch->readChanges());
  // The smallest receive queue the kernel allows: a few notices.
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(watch->descriptor(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0)
      << why("SO_RCVBUF");
  // Narrow routes only: none of the notices is a change.
  std::vector<std::string> destinations;
  for (int i = 0; i < 64; ++i) destinations.push_back("198.18." + std::to_string(i) + ".0");
  for (const std::string& destination : destinations) {
    // Nothing reads from the watch during this loop, so the notices pile up until the queue
    // overflows.
    ASSERT_EQ(route(kernel, RTM_NEWROUTE, destination.c_str(), 24, 1, nullptr), 0) << destination;
  }
  EXPECT_TRUE(watch->readChanges());
  // The loss is told once; after that the queue is empty and the watch goes on as usual.
  EXPECT_FALSE(watch->readChanges());
}

}  // namespace
}  // namespace kalo::platform
