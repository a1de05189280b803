// The network snapshot read over netlink: rtnetlink for links, routes and
// neighbours, the generic-netlink Wi-Fi configuration (nl80211) for which
// links are wireless. Asks the kernel of this process's network namespace,
// which sysfs may not show.
#include "platform/handle.h"
#include "platform/netlink_messages.h"
#include "platform/network_link.h"

#include <linux/genetlink.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kalo::platform {
namespace {

static_assert(hardware_type::kEther == ARPHRD_ETHER && hardware_type::kRawIp == ARPHRD_RAWIP &&
              hardware_type::kLoopback == ARPHRD_LOOPBACK && hardware_type::kNone == ARPHRD_NONE);

using netlink::Bytes;

// The kernel sends a dump in datagrams of at most 32 KiB; a larger one is refused.
constexpr std::size_t kDatagramLimit = 64 * 1024;
// Far more than a desktop has; beyond them the answer is refused, not kept.
constexpr std::size_t kLinkLimit = 4096;
constexpr std::size_t kDefaultRouteLimit = 1024;
// The kernel answers at once; this only keeps a lost answer from hanging us.
constexpr timeval kAnswerTimeout{5, 0};
// A list that changes while it is read is read again, this often at most.
constexpr int kAttempts = 3;
constexpr char kWifiFamily[] = "nl80211";
// Each request goes on a socket of its own, so one sequence number does.
constexpr std::uint32_t kSequence = 1;

bool fail(std::string& why, std::string text) {
  why = std::move(text);
  return false;
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A request of `type` with the fixed header `head` and, when given, one text
// attribute. The layout is worked out first and each part copied to its
// place, each at an aligned offset.
template <typename Head>
std::vector<std::uint8_t> request(std::uint16_t type, std::uint16_t flags, const Head& head, std::uint16_t textType = 0,
                                  const char* textValue = nullptr) {
  const std::size_t textLength = textValue != nullptr ? std::strlen(textValue) + 1 : 0;
  const std::size_t headAt = NLMSG_ALIGN(sizeof(nlmsghdr));
  const std::size_t attributeAt = headAt + NLMSG_ALIGN(sizeof(Head));
  const std::size_t total = textValue != nullptr ? attributeAt + NLMSG_ALIGN(NLA_HDRLEN + textLength) : attributeAt;
  std::vector<std::uint8_t> bytes(total, 0);
  const nlmsghdr header{static_cast<std::uint32_t>(total), type, flags, kSequence, 0};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + headAt, &head, sizeof head);
  if (textValue != nullptr) {
    const nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + textLength), textType};
    std::memcpy(bytes.data() + attributeAt, &attribute, sizeof attribute);
    std::memcpy(bytes.data() + attributeAt + NLA_HDRLEN, textValue, textLength);
  }
  return bytes;
}

// Sends `message` on a new socket of `protocol` and reads the whole answer.
bool ask(int protocol, const std::vector<std::uint8_t>& message, const netlink::MessageHandler& onMessage,
         netlink::AnswerProgress& progress, std::string& why) {
  Handle socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!socket) return fail(why, systemError("cannot open a netlink socket"));
  if (::setsockopt(socket.native(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout) != 0) {
    return fail(why, systemError("cannot limit the wait for the kernel"));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.native(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(message.size())) {
    return fail(why, systemError("cannot send a netlink request"));
  }
  progress = netlink::AnswerProgress{kSequence};
  std::vector<std::uint8_t> buffer(kDatagramLimit);
  while (!progress.finished) {
    sockaddr_nl from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(socket.native(), buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail(why, "the kernel did not answer in time");
    if (got < 0) return fail(why, systemError("cannot read the kernel's answer"));
    if (static_cast<std::size_t>(got) > buffer.size()) return fail(why, "a netlink datagram is too large");
    if (from.nl_pid != 0) continue;  // not from the kernel
    if (!netlink::readDatagram(Bytes(buffer.data(), static_cast<std::size_t>(got)), progress, onMessage, &why)) {
      return false;
    }
  }
  return true;
}

// A handler that takes messages of `type` only and hands them to `parse`.
template <typename Parse>
netlink::MessageHandler only(std::uint16_t type, Parse parse) {
  return [type, parse](std::uint16_t got, Bytes payload, std::string* error) {
    if (got != type) {
      if (error != nullptr) *error = "an unexpected netlink message type " + std::to_string(got);
      return false;
    }
    return parse(payload, error);
  };
}

bool readLinks(std::vector<NetworkLink>& links, bool& interrupted, std::string& why) {
  netlink::AnswerProgress progress;
  const bool ok = ask(NETLINK_ROUTE, request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, ifinfomsg{}),
                      only(RTM_NEWLINK,
                           [&](Bytes payload, std::string* error) {
                             if (links.size() == kLinkLimit) {
                               *error = "more than " + std::to_string(kLinkLimit) + " links";
                               return false;
                             }
                             return netlink::parseLink(payload, links, error);
                           }),
                      progress, why);
  interrupted = interrupted || progress.interrupted;
  return ok || fail(why, "cannot read the network interfaces: " + why);
}

bool readDefaultRoutes(std::vector<DefaultRoute>& routes, bool& interrupted, std::string& why) {
  for (const int family : {AF_INET, AF_INET6}) {
    rtmsg head{};
    head.rtm_family = static_cast<unsigned char>(family);
    netlink::AnswerProgress progress;
    const bool ok = ask(NETLINK_ROUTE, request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, head),
                        only(RTM_NEWROUTE,
                             [&](Bytes payload, std::string* error) {
                               if (!netlink::parseRoute(payload, routes, error)) return false;
                               if (routes.size() <= kDefaultRouteLimit) return true;
                               *error = "more than " + std::to_string(kDefaultRouteLimit) + " default routes";
                               return false;
                             }),
                        progress, why);
    interrupted = interrupted || progress.interrupted;
    if (!ok) return fail(why, "cannot read the routes: " + why);
  }
  return true;
}

// The neighbour entries of the routes' gateways; the others are not kept.
bool readGatewayNeighbours(const std::vector<DefaultRoute>& routes, std::vector<Neighbour>& neighbours,
                           bool& interrupted, std::string& why) {
  const auto isGateway = [&](const Neighbour& entry) {
    return std::any_of(routes.begin(), routes.end(), [&](const DefaultRoute& route) {
      return route.interfaceIndex == entry.interfaceIndex && route.gateway == entry.address;
    });
  };
  for (const int family : {AF_INET, AF_INET6}) {
    ndmsg head{};
    head.ndm_family = static_cast<unsigned char>(family);
    netlink::AnswerProgress progress;
    const bool ok = ask(NETLINK_ROUTE, request(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, head),
                        only(RTM_NEWNEIGH,
                             [&](Bytes payload, std::string* error) {
                               std::vector<Neighbour> entry;
                               if (!netlink::parseNeighbour(payload, entry, error)) return false;
                               if (!entry.empty() && isGateway(entry.front())) neighbours.push_back(entry.front());
                               return true;
                             }),
                        progress, why);
    interrupted = interrupted || progress.interrupted;
    if (!ok) return fail(why, "cannot read the neighbour table: " + why);
  }
  return true;
}

// The interface indices of the Wi-Fi interfaces; none when the kernel has no
// Wi-Fi configuration at all.
bool readWirelessIndices(std::vector<int>& indices, bool& interrupted, std::string& why) {
  std::optional<std::uint16_t> family;
  netlink::AnswerProgress progress;
  genlmsghdr lookup{};
  lookup.cmd = CTRL_CMD_GETFAMILY;
  lookup.version = 1;
  bool ok =
      ask(NETLINK_GENERIC, request(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, lookup, CTRL_ATTR_FAMILY_NAME, kWifiFamily),
          only(GENL_ID_CTRL,
               [&](Bytes payload, std::string* error) { return netlink::parseFamilyId(payload, family, error); }),
          progress, why);
  if (!ok && progress.refusal == ENOENT) return true;
  if (!ok) return fail(why, "cannot find the Wi-Fi configuration: " + why);
  if (!family) return fail(why, "the kernel named no id for the Wi-Fi configuration");
  genlmsghdr dump{};
  dump.cmd = NL80211_CMD_GET_INTERFACE;
  ok = ask(NETLINK_GENERIC, request(*family, NLM_F_REQUEST | NLM_F_DUMP, dump),
           only(*family,
                [&](Bytes payload, std::string* error) {
                  if (indices.size() == kLinkLimit) {
                    *error = "more than " + std::to_string(kLinkLimit) + " wireless interfaces";
                    return false;
                  }
                  return netlink::parseWirelessInterface(payload, indices, error);
                }),
           progress, why);
  interrupted = interrupted || progress.interrupted;
  return ok || fail(why, "cannot read the Wi-Fi interfaces: " + why);
}

std::optional<NetworkSnapshot> readOnce(bool& interrupted, std::string& why) {
  NetworkSnapshot snapshot;
  std::vector<int> wireless;
  if (!readLinks(snapshot.links, interrupted, why) || !readDefaultRoutes(snapshot.defaultRoutes, interrupted, why) ||
      !readGatewayNeighbours(snapshot.defaultRoutes, snapshot.neighbours, interrupted, why)) {
    return std::nullopt;
  }
  // Which links are Wi-Fi only refines the snapshot: where the Wi-Fi
  // configuration cannot be asked (a sandbox that blocks generic netlink),
  // the links are still read, none of them as Wi-Fi.
  std::string wirelessWhy;
  if (!readWirelessIndices(wireless, interrupted, wirelessWhy)) wireless.clear();
  for (NetworkLink& link : snapshot.links) {
    link.wireless = std::find(wireless.begin(), wireless.end(), link.index) != wireless.end();
  }
  return snapshot;
}

}  // namespace

std::optional<NetworkSnapshot> readNetworkSnapshot(std::string* error) {
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool interrupted = false;
    std::optional<NetworkSnapshot> snapshot = readOnce(interrupted, why);
    if (!snapshot) break;
    if (!interrupted) return snapshot;
    why = "the network configuration kept changing while it was read";
  }
  if (error != nullptr) *error = why;
  return std::nullopt;
}

}  // namespace kalo::platform
