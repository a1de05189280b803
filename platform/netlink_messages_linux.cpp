/*
 * Decodes netlink bytes in nested layers: a datagram into messages, a message into a fixed header
 * and attributes, and an attribute into a value or further attributes. Each layer checks the
 * length it reads against the bytes left before it takes a view, and passes on spans that point
 * into the caller's buffer, so that buffer must outlive the walk. readDatagram tracks one
 * request's answer in the caller's AnswerProgress, while the parse functions keep no state and
 * append to the caller's list. A parse function returns true without adding anything for an entry
 * that is merely of no interest, and false with a reason for a malformed one.
 */
#include "platform/netlink_messages.h"

#include <arpa/inet.h>
#include <linux/genetlink.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace kalo::platform::netlink {
namespace {

// More than any link-layer address has (the kernel's MAX_ADDR_LEN).
constexpr std::size_t kMaxLinkAddress = 32;
constexpr int kMaxErrorNumber = 4095;

// Returns false so that a check can fail in one statement. The text comes by value, so a caller
// may build it from the old reason, as those that add a prefix do.
bool fail(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

// A value of type T at `at`; the caller has checked that it lies within `bytes`.
template <typename T>
T load(Bytes bytes, std::size_t at = 0) {
  // Copied rather than cast, because nothing guarantees that the bytes are aligned for T.
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Rounds up to the next multiple of 4, the alignment of netlink messages, attributes and next
// hops: 5 gives 8, and 8 stays 8.
constexpr std::size_t aligned(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The value is a view into the message, not a copy; it holds only while the message's bytes do.
struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
};

// The attributes of `bytes` (a payload after its fixed header, or a nested attribute).
bool attributes(Bytes bytes, std::vector<Attribute>& into, std::string& why) {
  // Empty input is valid and adds nothing. On failure, the attributes read before the bad one stay
  // in the list.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < sizeof(nlattr)) return fail(why, "an attribute is cut short");
    const auto header = load<nlattr>(bytes, at);
    // The lower bound keeps the subtraction below from wrapping and makes each round advance by at
    // least a header; a length of 0 would otherwise loop forever.
    if (header.nla_len < sizeof(nlattr) || header.nla_len > left) {
      return fail(why, "an attribute's length does not fit its message");
    }
    // The mask removes the nested and byte-order flag bits, which share the field with the type
    // and would defeat the comparisons with plain type constants.
    into.push_back({static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK),
                    bytes.subspan(at + sizeof(nlattr), header.nla_len - sizeof(nlattr))});
    // The last attribute may come without its padding: with a length of 6 and 6 bytes left, the
    // step is 6 and not 8, so the offset never passes the end.
    at += std::min(aligned(header.nla_len), left);
  }
  return true;
}

// The attributes after a fixed header of `headerSize` bytes.
bool attributesAfter(Bytes payload, std::size_t headerSize, std::vector<Attribute>& into, const char* what,
                     std::string& why) {
  // This has to come first, since subspan with an offset beyond the size is undefined. Callers
  // also rely on it when they load the fixed header afterwards.
  if (payload.size() < headerSize) return fail(why, std::string(what) + " is shorter than its header");
  if (!attributes(payload.subspan(headerSize), into, why)) return fail(why, std::string(what) + ": " + why);
  return true;
}

// Demands exactly 4 bytes and leaves the value as it was on failure.
bool readU32(const Attribute& attribute, std::uint32_t& value, const char* what, std::string& why) {
  if (attribute.value.size() != sizeof value) return fail(why, std::string(what) + " is not 4 bytes long");
  value = load<std::uint32_t>(attribute.value);
  return true;
}

// Text up to its terminating zero (or the end of the attribute).
std::string text(Bytes value) {
  std::string_view chars(reinterpret_cast<const char*>(value.data()), value.size());
  return std::string(chars.substr(0, chars.find('\0')));
}

// An IPv4 or IPv6 address of `family` as text; false when the size does not match.
bool addressText(int family, Bytes value, std::string& into) {
  // Any other family gives size 0 and is refused, so the copy below never exceeds the 16 bytes of
  // the local array.
  const std::size_t size = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (size == 0 || value.size() != size) return false;
  unsigned char raw[16];
  std::memcpy(raw, value.data(), size);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, raw, buffer, sizeof buffer) == nullptr) return false;
  into = buffer;
  return true;
}

// A gateway given as RTA_VIA: an address family, then the address.
bool viaText(Bytes value, std::string& into) {
  if (value.size() < sizeof(std::uint16_t)) return false;
  // The family comes from the attribute and not from the route, so an IPv4 route can have an IPv6
  // gateway.
  const int family = load<std::uint16_t>(value);
  return addressText(family, value.subspan(sizeof(std::uint16_t)), into);
}

// True for an empty span as well, so a caller that needs an address must test for emptiness
// separately.
bool allZero(Bytes bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The gateway attribute of a route or of one of its next hops, if it is one.
bool readGateway(const Attribute& attribute, int family, std::string& gateway, std::string& why) {
  // Attributes of other types pass through with the gateway untouched, which lets callers hand
  // over whatever they do not handle themselves. If several gateways are given, the last one
  // stays.
  if (attribute.type == RTA_GATEWAY && !addressText(family, attribute.value, gateway)) {
    return fail(why, "a route's gateway does not fit its address family");
  }
  if (attribute.type == RTA_VIA && !viaText(attribute.value, gateway)) {
    return fail(why, "a route's gateway (via) is malformed");
  }
  return true;
}

// The next hops of a multipath route, each one default route.
bool readNextHops(Bytes hops, int family, std::uint32_t metric, std::vector<DefaultRoute>& into, std::string& why) {
  std::size_t at = 0;
  while (at < hops.size()) {
    const std::size_t left = hops.size() - at;
    if (left < sizeof(rtnexthop)) return fail(why, "a route's next hop is cut short");
    // Each hop is a fixed header followed by its own attributes, and its length covers both. The
    // bounds work as in attributes().
    const auto hop = load<rtnexthop>(hops, at);
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) {
      return fail(why, "a route's next hop does not fit its route");
    }
    std::vector<Attribute> list;
    if (!attributes(hops.subspan(at + sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop)), list, why)) {
      return fail(why, "a route's next hop: " + why);
    }
    // The hops share the route's metric: two hops under metric 100 become two default routes of
    // metric 100. The gateway stays empty when a hop names none.
    DefaultRoute route{hop.rtnh_ifindex, family == AF_INET6, metric, ""};
    for (const Attribute& attribute : list) {
      if (!readGateway(attribute, family, route.gateway, why)) return false;
    }
    // A hop without a usable interface is dropped without failing the others.
    if (route.interfaceIndex > 0) into.push_back(std::move(route));
    at += std::min(aligned(hop.rtnh_len), left);
  }
  return true;
}

}  // namespace

bool forEachMessage(Bytes datagram, const MessageVisitor& visit, std::string* error) {
  std::string own;
  // With no error string given, a local one takes its place, so the visitor can write its reason
  // without a null check.
  std::string& why = error != nullptr ? *error : own;
  if (datagram.empty()) return fail(why, "an empty netlink datagram");
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t left = datagram.size() - at;
    if (left < sizeof(nlmsghdr)) return fail(why, "a netlink message header is cut short");
    const auto header = load<nlmsghdr>(datagram, at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) {
      return fail(why, "a netlink message's length does not fit its datagram");
    }
    // The payload starts after the 16-byte header. A message of length 18 thus has 2 payload
    // bytes, and the next message starts 20 bytes after this one.
    const Message message{header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq,
                          datagram.subspan(at + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr))};
    // A refusal ends the walk with the visitor's reason; messages visited earlier have already
    // taken effect.
    if (!visit(message, &why)) return false;
    at += std::min(aligned(header.nlmsg_len), left);
  }
  return true;
}

bool readDatagram(Bytes datagram, AnswerProgress& progress, const MessageHandler& onMessage, std::string* error) {
  // The caller passes the same progress for each datagram of one answer, since the end may arrive
  // in a later datagram than the data.
  const auto answer = [&](const Message& message, std::string* reason) {
    std::string& why = *reason;
    // Covers messages behind the end in the same datagram as well as a further datagram after it.
    if (progress.finished) return fail(why, "netlink messages follow the end of the answer");
    if (message.sequence != progress.sequence) return fail(why, "a netlink message answers another request");
    // Only noted, as the rest of the dump must still be read before the request can be repeated on
    // the same socket.
    if ((message.flags & NLM_F_DUMP_INTR) != 0) progress.interrupted = true;
    switch (message.type) {
      case NLMSG_NOOP: return true;
      case NLMSG_ERROR:
      case NLMSG_DONE: {
        // Both message types start with an int status, where 0 means success; what may follow it
        // is not read.
        if (message.payload.size() < sizeof(int)) return fail(why, "a netlink end or error message is cut short");
        const int status = load<int>(message.payload);
        // Error numbers are negative and small (above the kernel's -MAX_ERRNO).
        if (status > 0 || status < -kMaxErrorNumber) return fail(why, "a netlink message holds no valid error number");
        if (status < 0) {
          // The status lies between -4095 and -1 here, so the negation cannot overflow: -1 gives
          // refusal 1.
          progress.refusal = -status;
          return fail(why, std::string("the kernel refused the request: ") + std::strerror(progress.refusal));
        }
        progress.finished = true;  // the end of a dump, or an acknowledgement
        return true;
      }
      case NLMSG_OVERRUN: return fail(why, "the kernel lost netlink messages");
      default:
        // Types below NLMSG_MIN_TYPE are reserved for control messages; from there on they belong
        // to the protocol in use, and the handler interprets them.
        if (message.type < NLMSG_MIN_TYPE) return fail(why, "an unknown netlink control message");
        return onMessage(message.type, message.payload, &why);
    }
  };
  return forEachMessage(datagram, answer, error);
}

bool parseLink(Bytes payload, std::vector<NetworkLink>& into, std::string* error) {
  std::string own;
  std::string& why = error != nullptr ? *error : own;
  std::vector<Attribute> list;
  // Also proves that the header is complete, so it must precede the load.
  if (!attributesAfter(payload, sizeof(ifinfomsg), list, "a link message", why)) return false;
  const auto info = load<ifinfomsg>(payload);
  NetworkLink link;
  link.index = info.ifi_index;
  link.hardwareType = info.ifi_type;
  link.up = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
  // Both addresses are gathered first and chosen between after the loop, so the result does not
  // depend on the order of the attributes.
  Bytes current;
  Bytes permanent;
  for (const Attribute& attribute : list) {
    switch (attribute.type) {
      case IFLA_IFNAME: link.name = text(attribute.value); break;
      case IFLA_ADDRESS: current = attribute.value; break;
      case IFLA_PERM_ADDRESS: permanent = attribute.value; break;
      case IFLA_LINKINFO: {
        std::vector<Attribute> nested;
        if (!attributes(attribute.value, nested, why)) return fail(why, "a link's kind: " + why);
        for (const Attribute& inner : nested) {
          // A link without this attribute keeps an empty kind, which isHardwareLink reads as a
          // hardware interface.
          if (inner.type == IFLA_INFO_KIND) link.kind = text(inner.value);
        }
        break;
      }
      default: break;
    }
  }
  if (link.index <= 0) return fail(why, "a link message without a valid interface index");
  if (link.name.empty()) return fail(why, "a link message without an interface name");
  if (current.size() > kMaxLinkAddress || permanent.size() > kMaxLinkAddress) {
    return fail(why, "a link's hardware address is too long");
  }
  // A permanent address of nothing but zeros counts as none, and the current one is used. Only the
  // permanent address gets this test.
  link.hardwareAddress = hardwareAddressText(!permanent.empty() && !allZero(permanent) ? permanent : current);
  // Added last, so a refused message leaves the list unchanged.
  into.push_back(std::move(link));
  return true;
}

bool parseRoute(Bytes payload, std::vector<DefaultRoute>& into, std::string* error) {
  std::string own;
  std::string& why = error != nullptr ? *error : own;
  if (payload.size() < sizeof(rtmsg)) return fail(why, "a route message is shorter than its header");
  const auto head = load<rtmsg>(payload);
  // Only unicast routes towards everything, from everywhere, count.
  if (head.rtm_family != AF_INET && head.rtm_family != AF_INET6) return true;
  if (head.rtm_dst_len != 0 || head.rtm_src_len != 0 || head.rtm_type != RTN_UNICAST) return true;
  // Cloned entries are cached copies derived from a route, not configured routes.
  if ((head.rtm_flags & RTM_F_CLONED) != 0) return true;
  std::vector<Attribute> list;
  if (!attributesAfter(payload, sizeof(rtmsg), list, "a route message", why)) return false;
  // The header's table field has only 8 bits; RTA_TABLE carries the full number and replaces it
  // when present.
  std::uint32_t table = head.rtm_table;
  // A route without a priority attribute keeps metric 0, which ranks first because lower wins.
  std::uint32_t metric = 0;
  std::uint32_t interfaceIndex = 0;
  std::string gateway;
  Bytes hops;
  for (const Attribute& attribute : list) {
    switch (attribute.type) {
      case RTA_TABLE:
        if (!readU32(attribute, table, "a route's table", why)) return false;
        break;
      case RTA_PRIORITY:
        if (!readU32(attribute, metric, "a route's metric", why)) return false;
        break;
      case RTA_OIF:
        if (!readU32(attribute, interfaceIndex, "a route's interface", why)) return false;
        break;
      case RTA_MULTIPATH: hops = attribute.value; break;
      default:
        if (!readGateway(attribute, head.rtm_family, gateway, why)) return false;
    }
  }
  // Tested only after the loop, because RTA_TABLE may come after any other attribute.
  if (table != RT_TABLE_MAIN) return true;
  // With several next hops, each brings its own interface and gateway, so those read at the
  // route's top level are not used.
  if (!hops.empty()) return readNextHops(hops, head.rtm_family, metric, into, why);
  // A number above the int range turns negative here and is dropped below, as is 0, which stands
  // for no interface given.
  const int index = static_cast<int>(interfaceIndex);
  if (index > 0) into.push_back({index, head.rtm_family == AF_INET6, metric, std::move(gateway)});
  return true;
}

bool parseNeighbour(Bytes payload, std::vector<Neighbour>& into, std::string* error) {
  std::string own;
  std::string& why = error != nullptr ? *error : own;
  if (payload.size() < sizeof(ndmsg)) return fail(why, "a neighbour message is shorter than its header");
  const auto head = load<ndmsg>(payload);
  // The kernel lists entries of other families too, such as those of bridges; they are skipped,
  // not refused.
  if (head.ndm_family != AF_INET && head.ndm_family != AF_INET6) return true;
  // An entry being resolved, or whose resolution failed, holds no usable address.
  if (head.ndm_state == NUD_NONE || (head.ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0) return true;
  std::vector<Attribute> list;
  if (!attributesAfter(payload, sizeof(ndmsg), list, "a neighbour message", why)) return false;
  Neighbour neighbour{head.ndm_ifindex, "", ""};
  bool hasAddress = false;
  Bytes linkAddress;
  for (const Attribute& attribute : list) {
    if (attribute.type == NDA_DST) {
      // The text comes from inet_ntop, as a route's gateway does, so the two can be compared as
      // strings.
      if (!addressText(head.ndm_family, attribute.value, neighbour.address)) {
        return fail(why, "a neighbour's address does not fit its address family");
      }
      hasAddress = true;
    } else if (attribute.type == NDA_LLADDR) {
      linkAddress = attribute.value;
    }
  }
  // A missing address makes the message malformed, whereas a missing link-layer address or
  // interface below only means there is nothing to add.
  if (!hasAddress) return fail(why, "a neighbour message without an address");
  if (linkAddress.size() > kMaxLinkAddress) return fail(why, "a neighbour's link-layer address is too long");
  if (neighbour.interfaceIndex <= 0 || linkAddress.empty()) return true;
  neighbour.linkAddress = hardwareAddressText(linkAddress);
  into.push_back(std::move(neighbour));
  return true;
}

// Returns true even when no id attribute is present and then leaves the id as it was, so the
// caller must check that it holds a value.
bool parseFamilyId(Bytes payload, std::optional<std::uint16_t>& id, std::string* error) {
  std::string own;
  std::string& why = error != nullptr ? *error : own;
  std::vector<Attribute> list;
  if (!attributesAfter(payload, GENL_HDRLEN, list, "a generic netlink family message", why)) return false;
  for (const Attribute& attribute : list) {
    if (attribute.type != CTRL_ATTR_FAMILY_ID) continue;
    if (attribute.value.size() != sizeof(std::uint16_t)) return fail(why, "a family id is not 2 bytes long");
    id = load<std::uint16_t>(attribute.value);
  }
  return true;
}

bool parseWirelessInterface(Bytes payload, std::vector<int>& into, std::string* error) {
  std::string own;
  std::string& why = error != nullptr ? *error : own;
  std::vector<Attribute> list;
  if (!attributesAfter(payload, GENL_HDRLEN, list, "a wireless interface message", why)) return false;
  for (const Attribute& attribute : list) {
    if (attribute.type != NL80211_ATTR_IFINDEX) continue;
    std::uint32_t index = 0;
    if (!readU32(attribute, index, "a wireless interface's index", why)) return false;
    // Zero and numbers that do not fit an int are passed over without failing the message:
    // 0x7FFFFFFF is added, 0x80000000 is not.
    if (index > 0 && index <= 0x7FFFFFFF) into.push_back(static_cast<int>(index));
  }
  return true;
}

// Link and neighbour addresses both go through here, so equal bytes give equal text. The bytes 02
// and ff become "02:ff", and no bytes give an empty string.
std::string hardwareAddressText(Bytes address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : address) {
    if (!out.empty()) out += ':';
    // The high half comes first, so 0x0a keeps its leading zero and is written "0a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace kalo::platform::netlink
