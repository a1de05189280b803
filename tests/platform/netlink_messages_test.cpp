// The kernel's netlink answers read from bytes: well-formed ones, and
// malformed ones that must give an error without reading past the end.
#include "platform/netlink_messages.h"
#include "tests/support/netlink_builder.h"

// Before the kernel headers, which then leave its names alone.
#include <net/if.h>

#include <linux/genetlink.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kalo::platform::netlink {
namespace {

using testing_support::Buffer;
using testing_support::ipv4;
using testing_support::ipv6;
using testing_support::message;
using testing_support::Payload;
using testing_support::raw;
using testing_support::routeOf;

// Feeds hand-built netlink bytes to the parsers and checks what they append, skip or refuse. The
// parsers for links, routes and neighbours each take one message's payload and add to the caller's
// vector, while readDatagram() walks the messages of a datagram and hands the data ones to a
// handler. An AnswerProgress, made with the request's sequence number, carries the state from one
// datagram to the next. The later tests damage one thing at a time and expect false with a reason.
// This helper makes the int that end and error messages carry.
Buffer status(int value) { return raw(value); }

// The fields not set here stay zero. A running link needs both IFF_UP and IFF_RUNNING in the flags
// to be read as up.
ifinfomsg linkHead(int index, unsigned type, unsigned flags) {
  ifinfomsg head{};
  head.ifi_index = index;
  head.ifi_type = static_cast<unsigned short>(type);
  head.ifi_flags = flags;
  return head;
}

// The state decides whether an entry may be kept, so the tests vary it while the other fields stay
// equal.
ndmsg neighbourHead(unsigned char family, int index, std::uint16_t state) {
  ndmsg head{};
  head.ndm_family = family;
  head.ndm_ifindex = index;
  head.ndm_state = state;
  return head;
}

std::string describe(const std::vector<DefaultRoute>& routes) {
  std::string out;
  for (const DefaultRoute& r : routes) {
    out += std::to_string(r.interfaceIndex) + (r.ipv6 ? " v6 " : " v4 ") + std::to_string(r.metric) + " " + r.gateway +
           ";";
  }
  return out;
}

TEST(NetlinkLink, ReadsIndexNameKindTypeAddressAndState) {
  // The link's kind is not an attribute of the link itself but sits one level down, inside
  // IFLA_LINKINFO.
  const Payload info = Payload().text(IFLA_INFO_KIND, "veth");
  // The nested flag is part of the attribute's type field, so the parser has to mask it off before
  // it compares types. The MTU is there as an attribute that must be passed over.
  const Payload veth = Payload(linkHead(7, ARPHRD_ETHER, IFF_UP | IFF_RUNNING | IFF_BROADCAST))
                           .text(IFLA_IFNAME, "kveth0")
                           .attribute(IFLA_ADDRESS, {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34})
                           .attribute(IFLA_LINKINFO | NLA_F_NESTED, info.bytes())
                           .u32(IFLA_MTU, 1500);
  // A NIC: the permanent address wins over the current one; up without carrier is not up.
  const Payload nic = Payload(linkHead(2, ARPHRD_ETHER, IFF_UP))
                          .attribute(IFLA_ADDRESS, {0x02, 0, 0, 0, 0, 0x01})
                          .attribute(IFLA_PERM_ADDRESS, {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c})
                          .text(IFLA_IFNAME, "enp3s0");
  // A TUN adapter: no address, and an all-zero permanent one is no address.
  const Payload tun = Payload(linkHead(9, ARPHRD_NONE, IFF_UP | IFF_RUNNING))
                          .text(IFLA_IFNAME, "kalo0")
                          .attribute(IFLA_PERM_ADDRESS, {0, 0, 0, 0, 0, 0});

  // All three calls append to this one vector, so the results stand in the order of the calls.
  std::vector<NetworkLink> links;
  std::string error;
  ASSERT_TRUE(parseLink(veth, links, &error)) << error;
  ASSERT_TRUE(parseLink(nic, links, &error)) << error;
  ASSERT_TRUE(parseLink(tun, links, &error)) << error;
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].index, 7);
  EXPECT_EQ(links[0].name, "kveth0");
  EXPECT_EQ(links[0].kind, "veth");
  EXPECT_EQ(links[0].hardwareType, ARPHRD_ETHER);
  EXPECT_EQ(links[0].hardwareAddress, "0a:bc:de:f0:12:34");
  EXPECT_TRUE(links[0].up);
  EXPECT_FALSE(links[0].wireless);
  EXPECT_EQ(links[1].hardwareAddress, "00:1b:21:0a:0b:0c");
  // No IFLA_LINKINFO came with this link, which gives an empty kind and no error.
  EXPECT_EQ(links[1].kind, "");
  EXPECT_FALSE(links[1].up);
  EXPECT_EQ(links[2].hardwareType, ARPHRD_NONE);
  EXPECT_EQ(links[2].hardwareAddress, "");
}

// A route counts when its destination length and source length are zero, it is a unicast route of
// the main table, it is not a cached clone and it names an interface. Other routes are skipped
// without an error.
TEST(NetlinkRoute, KeepsOnlyTheMainTablesDefaultRoutes) {
  rtmsg cloned = routeOf(AF_INET6);
  cloned.rtm_flags = RTM_F_CLONED;
  rtmsg fromSource = routeOf(AF_INET6);
  fromSource.rtm_src_len = 48;
  // RTA_VIA holds a 16-bit family followed by the address, here 2 + 16 bytes. The family comes
  // from these bytes and not from the route's header, so an IPv4 route can have an IPv6 gateway.
  Buffer via = raw(static_cast<std::uint16_t>(AF_INET6));
  const Buffer viaAddress = ipv6("fe80::9");
  via.insert(via.end(), viaAddress.begin(), viaAddress.end());

  // Two next hops, the second with its gateway.
  Buffer hops;
  // A next hop of 8 bytes: the bare header, with interface 4 and no attributes.
  const Buffer first = raw(rtnexthop{static_cast<unsigned short>(sizeof(rtnexthop)), 0, 0, 4});
  const Payload gatewayOfSecond = Payload().attribute(RTA_GATEWAY, ipv4("10.1.0.1"));
  // The length covers the hop's attributes too: 8 bytes of header, 4 of attribute header and 4 of
  // IPv4 address make 16. With 8 alone, the gateway's bytes would be read as another hop.
  const Buffer second = raw(rtnexthop{static_cast<unsigned short>(sizeof(rtnexthop) + 8), 0, 0, 5});
  // The hops follow each other without a count, 8 + 16 = 24 bytes, and the reader finds the second
  // one by the length of the first.
  hops.insert(hops.end(), first.begin(), first.end());
  hops.insert(hops.end(), second.begin(), second.end());
  const Buffer secondAttributes = gatewayOfSecond.bytes();
  hops.insert(hops.end(), secondAttributes.begin(), secondAttributes.end());

  struct Row {
    const char* what;
    Payload payload;
    std::string expected;
  };
  // An empty expectation means parsed but skipped. RTA_TABLE overrides the header's table in both
  // directions: it brings in a route whose header says 0 and drops one whose header says main. In
  // "multipath" the single metric of 20 applies to both hops, and each hop becomes a route of its
  // own.
  const std::vector<Row> rows = {
      {"IPv4 default",
       Payload(routeOf(AF_INET)).u32(RTA_OIF, 3).u32(RTA_PRIORITY, 600).attribute(RTA_GATEWAY, ipv4("192.0.2.1")),
       "3 v4 600 192.0.2.1;"},
      {"IPv6 default", Payload(routeOf(AF_INET6)).attribute(RTA_GATEWAY, ipv6("fe80::1")).u32(RTA_OIF, 2),
       "2 v6 0 fe80::1;"},
      {"without gateway", Payload(routeOf(AF_INET)).u32(RTA_OIF, 6), "6 v4 0 ;"},
      {"main table named by attribute", Payload(routeOf(AF_INET, 0, 0)).u32(RTA_TABLE, RT_TABLE_MAIN).u32(RTA_OIF, 3),
       "3 v4 0 ;"},
      {"IPv6 gateway of an IPv4 route", Payload(routeOf(AF_INET)).u32(RTA_OIF, 3).attribute(RTA_VIA, via),
       "3 v4 0 fe80::9;"},
      {"multipath", Payload(routeOf(AF_INET)).u32(RTA_PRIORITY, 20).attribute(RTA_MULTIPATH | NLA_F_NESTED, hops),
       "4 v4 20 ;5 v4 20 10.1.0.1;"},
      {"other table by attribute", Payload(routeOf(AF_INET)).u32(RTA_TABLE, 100).u32(RTA_OIF, 3), ""},
      {"local table", Payload(routeOf(AF_INET, 0, RT_TABLE_LOCAL)).u32(RTA_OIF, 3), ""},
      {"not a default route", Payload(routeOf(AF_INET, 24)).u32(RTA_OIF, 3), ""},
      {"unreachable", Payload(routeOf(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNREACHABLE)).u32(RTA_OIF, 1), ""},
      {"cached", Payload(cloned).u32(RTA_OIF, 3), ""},
      {"only from some sources", Payload(fromSource).u32(RTA_OIF, 3), ""},
      {"no interface", Payload(routeOf(AF_INET)).attribute(RTA_GATEWAY, ipv4("192.0.2.1")), ""},
      {"another family", Payload(routeOf(AF_MPLS)).u32(RTA_OIF, 3), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<DefaultRoute> routes;
    std::string error;
    // True is required for the skipped rows as well: a dump holds many routes of no interest, and
    // an error at one of them would lose the rest.
    ASSERT_TRUE(parseRoute(row.payload, routes, &error)) << error;
    EXPECT_EQ(describe(routes), row.expected);
  }
}

TEST(NetlinkNeighbour, KeepsResolvedEntriesWithALinkAddress) {
  const Buffer mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  std::vector<Neighbour> neighbours;
  std::string error;
  // The last three must go for different reasons. The incomplete entry has neither a usable state
  // nor a link address, the failed one still carries an address but its state rules it out, and
  // the NOARP one has no link address.
  const std::vector<Payload> payloads = {
      Payload(neighbourHead(AF_INET, 3, NUD_REACHABLE))
          .attribute(NDA_DST, ipv4("192.0.2.1"))
          .attribute(NDA_LLADDR, mac),
      Payload(neighbourHead(AF_INET6, 3, NUD_STALE)).attribute(NDA_DST, ipv6("fe80::1")).attribute(NDA_LLADDR, mac),
      Payload(neighbourHead(AF_INET, 3, NUD_INCOMPLETE)).attribute(NDA_DST, ipv4("192.0.2.2")),
      Payload(neighbourHead(AF_INET, 3, NUD_FAILED)).attribute(NDA_DST, ipv4("192.0.2.3")).attribute(NDA_LLADDR, mac),
      Payload(neighbourHead(AF_INET, 3, NUD_NOARP)).attribute(NDA_DST, ipv4("192.0.2.4")),
  };
  for (const Payload& payload : payloads) ASSERT_TRUE(parseNeighbour(payload, neighbours, &error)) << error;
  // Only the reachable and the stale entry remain. Stale still counts, since its link address is
  // known though not confirmed lately.
  ASSERT_EQ(neighbours.size(), 2u);
  EXPECT_EQ(neighbours[0].interfaceIndex, 3);
  EXPECT_EQ(neighbours[0].address, "192.0.2.1");
  EXPECT_EQ(neighbours[0].linkAddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(neighbours[1].address, "fe80::1");
}

// The network's id from the gateway's neighbour entry as the kernel states
// it: one id per network, or no link at all while the gateway is unresolved.
TEST(NetlinkNeighbour, GivesOneKeyPerNetworkOrNoLink) {
  const Buffer mac = {0x00, 0x00, 0x5e, 0x00, 0x01, 0x09};
  // The index 3 ties the pieces together: the entries below and the default route in idOf() name
  // the same interface, and the gateway is looked up on it.
  const NetworkLink wifi{3, "wlan0", true, "", ARPHRD_ETHER, "3c:22:fb:00:00:01", true};
  // Only the state differs between entries, so a change of id between two reads can come from
  // nothing else.
  const auto entry = [&](std::uint16_t state) {
    return Payload(neighbourHead(AF_INET, 3, state)).attribute(NDA_DST, ipv4("192.0.2.1")).attribute(NDA_LLADDR, mac);
  };
  // The gateway's address, a slash and its link address. The neighbour state is no part of it, so
  // an entry going from stale to reachable keeps the id.
  const std::string key = "192.0.2.1/00:00:5e:00:01:09";
  // Each case gives the neighbour table at two moments and the id expected at each. Between them
  // the link and the route stay the same.
  const struct {
    const char* what;
    std::vector<Payload> first;     // the table at the first read
    std::vector<Payload> second;    // and at the next one
    std::string firstId, secondId;  // "" for no link
  } cases[] = {
      {"reachable", {entry(NUD_REACHABLE)}, {entry(NUD_REACHABLE)}, key, key},
      {"stale, then reachable again", {entry(NUD_STALE)}, {entry(NUD_REACHABLE)}, key, key},
      {"being probed", {entry(NUD_DELAY)}, {entry(NUD_PROBE)}, key, key},
      {"failed", {entry(NUD_FAILED)}, {entry(NUD_FAILED)}, "", ""},
      {"being resolved, then resolved",
       {Payload(neighbourHead(AF_INET, 3, NUD_INCOMPLETE)).attribute(NDA_DST, ipv4("192.0.2.1"))},
       {entry(NUD_REACHABLE)},
       "",
       key},
      {"absent", {}, {}, "", ""},
      {"flushed between two reads", {entry(NUD_REACHABLE)}, {}, key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto idOf = [&](const std::vector<Payload>& table) {
      NetworkSnapshot snapshot{{wifi}, {{3, false, 600, "192.0.2.1"}}, {}};
      std::string error;
      // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
      // returns a string.
      for (const Payload& payload : table) EXPECT_TRUE(parseNeighbour(payload, snapshot.neighbours, &error)) << error;
      std::string reason;
      const std::optional<SelectedLink> quality = selectQualityLink(snapshot, &reason);
      const std::optional<SelectedLink> container = selectContainerLink(snapshot);
      // Both selections must agree on whether there is a link, even though only the id of the
      // first is compared.
      EXPECT_EQ(quality.has_value(), container.has_value());
      // The reason is filled exactly when no link is chosen: a link with a reason, or neither of
      // them, fails here.
      EXPECT_EQ(quality.has_value(), reason.empty());
      return quality ? quality->id : std::string();
    };
    EXPECT_EQ(idOf(c.first), c.firstId);
    EXPECT_EQ(idOf(c.second), c.secondId);
  }
}

TEST(NetlinkWireless, ReadsTheFamilyIdAndTheWirelessInterfaces) {
  std::optional<std::uint16_t> id;
  std::string error;
  // The generic header's fields are command, version and a reserved one. The id has to be 16 bits
  // wide; the same number in 4 bytes is refused in a later test.
  const Payload family = Payload(genlmsghdr{CTRL_CMD_NEWFAMILY, 2, 0})
                             .text(CTRL_ATTR_FAMILY_NAME, "nl80211")
                             .attribute(CTRL_ATTR_FAMILY_ID, raw(std::uint16_t{38}));
  ASSERT_TRUE(parseFamilyId(family, id, &error)) << error;
  EXPECT_EQ(id, 38);

  std::vector<int> indices;
  ASSERT_TRUE(parseWirelessInterface(
      Payload(genlmsghdr{NL80211_CMD_NEW_INTERFACE, 1, 0}).u32(NL80211_ATTR_WIPHY, 0).u32(NL80211_ATTR_IFINDEX, 4),
      indices, &error))
      << error;
  // A wireless device without a network interface (a P2P device) adds nothing.
  ASSERT_TRUE(parseWirelessInterface(Payload(genlmsghdr{NL80211_CMD_NEW_INTERFACE, 1, 0}).u32(NL80211_ATTR_WIPHY, 0),
                                     indices, &error));
  // Still one entry after two calls: the second message was accepted but had no interface index to
  // add.
  EXPECT_EQ(indices, std::vector<int>{4});
}

// A dump of two links in one datagram and its end in another.
TEST(NetlinkDatagram, HandsOnDataMessagesUntilTheEnd) {
  Buffer first;
  message(first, RTM_NEWLINK, Payload(linkHead(1, ARPHRD_LOOPBACK, IFF_UP)).text(IFLA_IFNAME, "lo").bytes());
  // A no-op in the middle must be passed over without ending the walk; the handler below would
  // fail on its type.
  message(first, NLMSG_NOOP, {});
  message(first, RTM_NEWLINK, Payload(linkHead(2, ARPHRD_ETHER, 0)).text(IFLA_IFNAME, "eth0").bytes());
  Buffer last;
  // The end mark comes in a datagram of its own, with a zero status for a dump that went well.
  message(last, NLMSG_DONE, status(0), 1, NLM_F_MULTI);

  std::vector<NetworkLink> links;
  // Returning what parseLink() returns lets a malformed payload stop the whole datagram, with the
  // parser's own reason in error.
  const MessageHandler handler = [&](std::uint16_t type, Bytes payload, std::string* error) {
    EXPECT_EQ(type, RTM_NEWLINK);
    return parseLink(payload, links, error);
  };
  // Expects sequence number 1 and is used for both datagrams, since the end of the answer may come
  // later than its data.
  AnswerProgress progress{1};
  std::string error;
  ASSERT_TRUE(readDatagram(first, progress, handler, &error)) << error;
  // All messages of the first datagram were read, but without an end mark the caller has to
  // receive again.
  EXPECT_FALSE(progress.finished);
  ASSERT_TRUE(readDatagram(last, progress, handler, &error)) << error;
  EXPECT_TRUE(progress.finished);
  EXPECT_FALSE(progress.interrupted);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].name, "eth0");
}

TEST(NetlinkDatagram, NotesAcknowledgementsRefusalsAndInterruptions) {
  // Accepts all data messages unread, so the results below come from the control messages and
  // flags alone.
  const MessageHandler none = [](std::uint16_t, Bytes, std::string*) { return true; };
  std::string error;

  Buffer ack;
  // The kernel acknowledges with an error message whose number is zero, so this type alone does
  // not mean failure.
  message(ack, NLMSG_ERROR, status(0), 5, 0);
  AnswerProgress acknowledged{5};
  EXPECT_TRUE(readDatagram(ack, acknowledged, none, &error)) << error;
  EXPECT_TRUE(acknowledged.finished);

  Buffer refused;
  // The kernel sends error numbers negated. The refusal is kept as the positive errno value, so
  // -ENOENT in the message becomes ENOENT here.
  message(refused, NLMSG_ERROR, status(-ENOENT), 5, 0);
  AnswerProgress refusal{5};
  EXPECT_FALSE(readDatagram(refused, refusal, none, &error));
  EXPECT_EQ(refusal.refusal, ENOENT);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;

  Buffer failedDump;
  // A dump can also fail at its end: the status in the end mark is then negative and counts as a
  // refusal, just as in an error message.
  message(failedDump, NLMSG_DONE, status(-EBUSY), 5);
  AnswerProgress failed{5};
  EXPECT_FALSE(readDatagram(failedDump, failed, none, &error));
  EXPECT_EQ(failed.refusal, EBUSY);

  Buffer changed;
  // The flag says that the table changed while it was being dumped. The answer is still read to
  // its end and succeeds; the interruption is only noted, and it is for the caller to decide
  // whether to read again.
  message(changed, RTM_NEWROUTE, raw(routeOf(AF_INET)), 5, NLM_F_MULTI | NLM_F_DUMP_INTR);
  message(changed, NLMSG_DONE, status(0), 5, NLM_F_MULTI | NLM_F_DUMP_INTR);
  AnswerProgress interrupted{5};
  EXPECT_TRUE(readDatagram(changed, interrupted, none, &error)) << error;
  EXPECT_TRUE(interrupted.finished);
  EXPECT_TRUE(interrupted.interrupted);
}

// Message types that stand for the generic-netlink answers here (their real
// types are ids handed out at run time, which may equal rtnetlink's).
constexpr std::uint16_t kFamilyReply = 0x7001;
constexpr std::uint16_t kWirelessReply = 0x7002;

// Each row is malformed in one way; the handler parses whatever the type says.
TEST(NetlinkDatagram, RefusesMalformedAnswersWithAReason) {
  // Parses into vectors that are thrown away, as only the verdict and the reason matter.
  // kWirelessReply has no case of its own and takes the default branch.
  const MessageHandler parseAll = [](std::uint16_t type, Bytes payload, std::string* error) {
    std::vector<NetworkLink> links;
    std::vector<DefaultRoute> routes;
    std::vector<Neighbour> neighbours;
    std::optional<std::uint16_t> family;
    std::vector<int> indices;
    switch (type) {
      case RTM_NEWLINK: return parseLink(payload, links, error);
      case RTM_NEWROUTE: return parseRoute(payload, routes, error);
      case RTM_NEWNEIGH: return parseNeighbour(payload, neighbours, error);
      case kFamilyReply: return parseFamilyId(payload, family, error);
      default: return parseWirelessInterface(payload, indices, error);
    }
  };
  // Sequence 1 matches the progress used in the loop below; the row for another request's answer
  // passes 2 instead.
  const auto one = [](std::uint16_t type, const Buffer& payload, std::uint32_t sequence = 1) {
    Buffer datagram;
    message(datagram, type, payload, sequence);
    return datagram;
  };
  // Overwrites the first four bytes, where the message header keeps its length. The datagram is
  // taken by value, so the buffer passed in stays whole.
  const auto withLength = [](Buffer datagram, std::uint32_t length) {
    std::memcpy(datagram.data(), &length, sizeof length);
    return datagram;
  };
  // Overwrites the 16-bit length that starts an attribute. The rows pass sizeof(ifinfomsg), the
  // place where the first attribute after the link header begins.
  const auto attributeLength = [](Payload payload, std::size_t at, std::uint16_t length) {
    Buffer bytes = payload.bytes();
    std::memcpy(bytes.data() + at, &length, sizeof length);
    return bytes;
  };
  const Buffer lo = Payload(linkHead(1, ARPHRD_LOOPBACK, 0)).text(IFLA_IFNAME, "lo").bytes();
  const Payload route = Payload(routeOf(AF_INET)).u32(RTA_OIF, 3);
  // Claims 40 bytes while only the 8 of its own header are there.
  const Buffer badHop = raw(rtnexthop{40, 0, 0, 3});
  Buffer trailing = one(RTM_NEWLINK, lo);
  // Three bytes are too few for another message header, so they must be refused and not silently
  // dropped.
  trailing.insert(trailing.end(), {1, 2, 3});
  Buffer afterEnd = one(NLMSG_DONE, status(0));
  const Buffer more = one(RTM_NEWLINK, lo);
  // Well formed by itself, the link message is wrong only because it follows the end mark in the
  // same datagram.
  afterEnd.insert(afterEnd.end(), more.begin(), more.end());

  struct Row {
    const char* what;
    Buffer datagram;
  };
  // The rows go from the datagram's framing through control messages to the attributes of each
  // kind. The smallest int is among the error numbers because negating it overflows, and -5000
  // because it lies beyond the 4095 that kernel error numbers reach. Neither may be reported as a
  // refusal.
  const std::vector<Row> rows = {
      {"empty datagram", {}},
      {"header cut short", Buffer(10, 0)},
      {"message length below its header", withLength(one(RTM_NEWLINK, lo), 8)},
      {"message length past the datagram", withLength(one(RTM_NEWLINK, lo), 4096)},
      {"bytes after the last message", trailing},
      {"a message after the end", afterEnd},
      {"another request's answer", one(RTM_NEWLINK, lo, 2)},
      {"unknown control message", one(NLMSG_OVERRUN + 1, {})},
      {"lost messages", one(NLMSG_OVERRUN, {})},
      {"end without its status", one(NLMSG_DONE, {0, 0})},
      {"error with a positive number", one(NLMSG_ERROR, status(5))},
      {"error with an impossible number", one(NLMSG_ERROR, status(std::numeric_limits<int>::min()))},
      {"end with an impossible number", one(NLMSG_DONE, status(-5000))},
      {"link header cut short", one(RTM_NEWLINK, Buffer(8, 0))},
      {"link without a name", one(RTM_NEWLINK, Payload(linkHead(3, ARPHRD_ETHER, 0)).u32(IFLA_MTU, 1500).bytes())},
      {"link without an index", one(RTM_NEWLINK, Payload(linkHead(0, ARPHRD_ETHER, 0)).text(IFLA_IFNAME, "x").bytes())},
      {"attribute shorter than its header", one(RTM_NEWLINK, attributeLength(Payload(lo), sizeof(ifinfomsg), 2))},
      {"attribute past its message", one(RTM_NEWLINK, attributeLength(Payload(lo), sizeof(ifinfomsg), 200))},
      {"attribute header cut short",
       [&] {
         // Works on a copy, since other rows use lo whole. The two added bytes are half of a
         // 4-byte attribute header.
         Buffer bytes = lo;
         bytes.insert(bytes.end(), {4, 0});
         return one(RTM_NEWLINK, bytes);
       }()},
      {"hardware address too long", one(RTM_NEWLINK, Payload(linkHead(3, ARPHRD_ETHER, 0))
                                                         .text(IFLA_IFNAME, "x")
                                                         .attribute(IFLA_ADDRESS, Buffer(33, 1))
                                                         .bytes())},
      {"link kind list malformed", one(RTM_NEWLINK, Payload(linkHead(3, ARPHRD_ETHER, 0))
                                                        .text(IFLA_IFNAME, "x")
                                                        .attribute(IFLA_LINKINFO, {9, 0, 1, 0})
                                                        .bytes())},
      {"route header cut short", one(RTM_NEWROUTE, Buffer(6, 0))},
      {"route gateway of the wrong size",
       one(RTM_NEWROUTE, Payload(route).attribute(RTA_GATEWAY, Buffer(5, 1)).bytes())},
      {"IPv6 route with an IPv4 gateway",
       one(RTM_NEWROUTE, Payload(routeOf(AF_INET6)).u32(RTA_OIF, 3).attribute(RTA_GATEWAY, ipv4("192.0.2.1")).bytes())},
      {"route via cut short", one(RTM_NEWROUTE, Payload(route).attribute(RTA_VIA, {10}).bytes())},
      {"route metric of 2 bytes", one(RTM_NEWROUTE, Payload(route).attribute(RTA_PRIORITY, {1, 0}).bytes())},
      {"route interface of 8 bytes",
       one(RTM_NEWROUTE, Payload(routeOf(AF_INET)).attribute(RTA_OIF, Buffer(8, 0)).bytes())},
      {"route table of 1 byte", one(RTM_NEWROUTE, Payload(route).attribute(RTA_TABLE, {254}).bytes())},
      {"next hop past its route",
       one(RTM_NEWROUTE, Payload(routeOf(AF_INET)).attribute(RTA_MULTIPATH, badHop).bytes())},
      {"next hop cut short",
       one(RTM_NEWROUTE, Payload(routeOf(AF_INET)).attribute(RTA_MULTIPATH, {8, 0, 0, 0}).bytes())},
      {"next hop shorter than its header",
       one(RTM_NEWROUTE, Payload(routeOf(AF_INET)).attribute(RTA_MULTIPATH, raw(rtnexthop{4, 0, 0, 3})).bytes())},
      {"neighbour header cut short", one(RTM_NEWNEIGH, Buffer(4, 0))},
      {"neighbour without an address",
       one(RTM_NEWNEIGH,
           Payload(neighbourHead(AF_INET, 3, NUD_REACHABLE)).attribute(NDA_LLADDR, Buffer(6, 1)).bytes())},
      {"neighbour address of the wrong size",
       one(RTM_NEWNEIGH,
           Payload(neighbourHead(AF_INET6, 3, NUD_REACHABLE)).attribute(NDA_DST, ipv4("192.0.2.1")).bytes())},
      {"neighbour link address too long", one(RTM_NEWNEIGH, Payload(neighbourHead(AF_INET, 3, NUD_REACHABLE))
                                                                .attribute(NDA_DST, ipv4("192.0.2.1"))
                                                                .attribute(NDA_LLADDR, Buffer(40, 1))
                                                                .bytes())},
      {"generic header cut short", one(kFamilyReply, Buffer(2, 0))},
      {"family id of 4 bytes",
       one(kFamilyReply, Payload(genlmsghdr{CTRL_CMD_NEWFAMILY, 2, 0}).u32(CTRL_ATTR_FAMILY_ID, 38).bytes())},
      {"wireless index of 2 bytes",
       one(kWirelessReply,
           Payload(genlmsghdr{NL80211_CMD_NEW_INTERFACE, 1, 0}).attribute(NL80211_ATTR_IFINDEX, {4, 0}).bytes())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row, because a finished or refused state left by one row would affect the
    // next.
    AnswerProgress progress{1};
    std::string error;
    EXPECT_FALSE(readDatagram(row.datagram, progress, parseAll, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(progress.refusal, 0);  // malformed, not a refusal the caller might act on
  }
}

// Every datagram cut short inside a message is refused: no message is read
// from bytes it does not have.
TEST(NetlinkDatagram, RefusesEveryCutOfAWellFormedDatagram) {
  Buffer datagram;
  message(datagram, RTM_NEWROUTE,
          Payload(routeOf(AF_INET)).u32(RTA_OIF, 3).attribute(RTA_GATEWAY, ipv4("192.0.2.1")).bytes());
  // The route message takes 16 + 12 + 8 + 8 = 44 bytes and the end mark 16 + 4 = 20, so the
  // datagram has 64.
  message(datagram, NLMSG_DONE, status(0));
  const MessageHandler routes = [](std::uint16_t, Bytes payload, std::string* error) {
    std::vector<DefaultRoute> into;
    return parseRoute(payload, into, error);
  };
  // Runs from 1 to 63 bytes. Of these only the cut at 64 - 16 - 4 = 44 falls between two messages
  // and may succeed.
  for (std::size_t length = 1; length < datagram.size(); ++length) {
    SCOPED_TRACE(length);
    AnswerProgress progress{1};
    // With nullptr for the error, each refusal here also has to work when the caller wants no
    // reason.
    const bool read = readDatagram(Bytes(datagram.data(), length), progress, routes, nullptr);
    // Cut right after the first message, the datagram is whole but the dump goes on.
    EXPECT_EQ(read, length == datagram.size() - NLMSG_HDRLEN - sizeof(int));
    // Holds for the cut at 44 too, and a partly present end mark must not count as the end.
    EXPECT_FALSE(progress.finished);
  }
}

}  // namespace
}  // namespace kalo::platform::netlink
