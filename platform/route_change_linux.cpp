// Default-route changes heard on an rtnetlink socket. The kernel tells of
// every route it adds or removes on request, but drops the IPv4 routes over
// a link that goes down or goes away, or over an address that goes away,
// without a word: those events count as changes themselves.
#include "platform/route_change.h"

#include "platform/netlink_messages.h"

// Before the kernel headers, which then leave its names alone.
#include <net/if.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kalo::platform {
namespace {

using netlink::Bytes;

// Room for any notice the kernel sends; a longer one still counts (as a change).
constexpr std::size_t kDatagramLimit = 32768;

// Any port but the kernel's 0.
constexpr std::uint32_t kUnknownSender = ~0U;

constexpr std::uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// A fixed header of type T at the start of `payload`, when it is long enough.
template <typename T>
bool head(Bytes payload, T& into) {
  if (payload.size() < sizeof into) return false;
  std::memcpy(&into, payload.data(), sizeof into);
  return true;
}

enum class Notice { kOther, kChange, kMalformed };

Notice changeIf(bool change) { return change ? Notice::kChange : Notice::kOther; }

Notice classify(const netlink::Message& message) {
  switch (message.type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg route{};
      if (!head(message.payload, route)) return Notice::kMalformed;
      if (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) return Notice::kOther;
      // The kernel's local and broadcast routes follow the addresses (whose
      // removal counts by itself); route cache entries are no routes.
      if (route.rtm_table == RT_TABLE_LOCAL || (route.rtm_flags & RTM_F_CLONED) != 0) return Notice::kOther;
      return changeIf(route.rtm_dst_len == 0);
    }
    case RTM_NEWLINK: {
      ifinfomsg link{};
      if (!head(message.payload, link)) return Notice::kMalformed;
      // A new link reports every flag as changed, but was never up.
      if (link.ifi_change == ~0U) return Notice::kOther;
      return changeIf((link.ifi_change & IFF_UP) != 0 && (link.ifi_flags & IFF_UP) == 0);
    }
    case RTM_DELLINK: {
      ifinfomsg link{};
      return head(message.payload, link) ? Notice::kChange : Notice::kMalformed;
    }
    case RTM_DELADDR: {
      ifaddrmsg address{};
      if (!head(message.payload, address)) return Notice::kMalformed;
      return changeIf(address.ifa_family == AF_INET);
    }
    case NLMSG_OVERRUN: return Notice::kChange;
    default: return Notice::kOther;  // other notices, and the other control messages
  }
}

}  // namespace

bool defaultRouteChanged(std::span<const std::uint8_t> datagram, std::uint32_t senderPort) {
  if (senderPort != 0) return false;  // not from the kernel
  bool changed = false;
  const bool whole = netlink::forEachMessage(
      datagram,
      [&](const netlink::Message& message, std::string* error) {
        const Notice notice = classify(message);
        if (notice == Notice::kMalformed) {
          *error = "a netlink notice is shorter than its header";
          return false;
        }
        changed = changed || notice == Notice::kChange;
        return true;
      },
      nullptr);
  return whole && changed;
}

std::optional<RouteChangeWatch> RouteChangeWatch::open(std::string* error) {
  const auto failed = [&](const char* what) -> std::optional<RouteChangeWatch> {
    if (error != nullptr) *error = std::string(what) + ": " + std::strerror(errno);
    return std::nullopt;
  };
  Handle socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return failed("cannot open a route socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kGroups;  // the kernel picks the port
  if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return failed("cannot listen for route changes");
  }
  return RouteChangeWatch(std::move(socket));
}

RouteChangeWatch::RouteChangeWatch(Handle socket) : socket_(std::move(socket)), buffer_(kDatagramLimit) {}

bool RouteChangeWatch::readChanges() {
  bool changed = false;
  for (int read = 0; read < kDatagramsPerRead; ++read) {
    sockaddr_nl from{};
    iovec part{buffer_.data(), buffer_.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(socket_.native(), &header, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      // ENOBUFS: the receive queue overflowed and notices were lost; what
      // waits behind it is read on. Any other failure should not happen and
      // ends the read. Either way what was missed may have been a change.
      changed = true;
      if (errno == ENOBUFS) continue;
      break;
    }
    // A sender whose address is not a netlink one counts as not the kernel.
    const std::uint32_t sender =
        header.msg_namelen == sizeof from && from.nl_family == AF_NETLINK ? from.nl_pid : kUnknownSender;
    if (sender != 0) continue;
    if ((header.msg_flags & MSG_TRUNC) != 0) {
      changed = true;  // a notice longer than the buffer cannot be read, but may have been a change
      continue;
    }
    if (defaultRouteChanged(Bytes(buffer_.data(), static_cast<std::size_t>(got)), sender)) changed = true;
  }
  return changed;
}

}  // namespace kalo::platform
