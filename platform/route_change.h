#pragma once

#include "platform/handle.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Default-route change notices of the kernel (rtnetlink): the desktop host
// wakes the app with them.
namespace kalo::platform {

// Whether a datagram read from a route socket tells of a change of a
// default route. True when it holds at least one of:
// - a route added or removed whose destination prefix length is 0, IPv4 or
//   IPv6, of any table but the local one (which holds only the kernel's
//   local and broadcast routes) and of any route type;
// - a link that went down, or a link deleted, and an IPv4 address deleted:
//   the kernel drops the IPv4 routes over them without a notice;
// - the kernel's note that it lost notices.
// False for a datagram that is not from the kernel (`senderPort`, the
// sender's netlink port, is not 0) and for a truncated or malformed one,
// whatever else it holds; nothing is read past its end.
bool defaultRouteChanged(std::span<const std::uint8_t> datagram, std::uint32_t senderPort);

// A non-blocking route socket of this thread's network namespace that hears
// of changes of IPv4 and IPv6 routes, of links and of IPv4 addresses. Owns
// its socket and closes it when it goes.
class RouteChangeWatch {
 public:
  // The watch, or nothing (and why in `error` when given) when the socket
  // cannot be made or bound.
  static std::optional<RouteChangeWatch> open(std::string* error = nullptr);

  RouteChangeWatch(RouteChangeWatch&&) noexcept = default;
  RouteChangeWatch& operator=(RouteChangeWatch&&) noexcept = default;

  // The socket's descriptor, to wait on for reading (a QSocketNotifier); it
  // stays owned by the watch.
  int descriptor() const { return socket_.native(); }

  // Reads what waits on the socket without blocking and tells whether any of
  // it was a default-route change (defaultRouteChanged). Lost notices (the
  // kernel's receive queue overflowed), a datagram too long for the buffer
  // and a read that fails count as a change too, as what was missed may have
  // been one. Reads at most kDatagramsPerRead datagrams, so that a flood
  // cannot hold the caller; the socket stays readable for the rest.
  bool readChanges();

  static constexpr int kDatagramsPerRead = 1024;

 private:
  explicit RouteChangeWatch(Handle socket);

  Handle socket_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kalo::platform
