#pragma once

// A network namespace for one test thread, and requests that configure it
// through the kernel (root only; tests skip with the reason otherwise).
#include "platform/handle.h"
#include "tests/support/netlink_builder.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace kalo::testing_support {

inline std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Moves the calling thread, and only it, into a new network namespace, and
// back when it goes; the namespace ends with the last socket or adapter
// file that refers to it.
class ThreadNetworkNamespace {
 public:
  // Why the thread cannot have one, or none once it is in it.
  std::optional<std::string> enter() {
    if (::geteuid() != 0) return "needs root for a network namespace";
    original_ = platform::Handle(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original_) return why("cannot hold this thread's network namespace");
    // Root of a user namespace may make a network namespace but not come
    // back: joining the namespace it is in tells.
    if (::setns(original_.native(), CLONE_NEWNET) != 0) {
      original_.reset();
      return why("cannot return to this thread's network namespace");
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      original_.reset();
      return why("cannot make a network namespace");
    }
    return std::nullopt;
  }
  ~ThreadNetworkNamespace() {
    // Staying in the test namespace would let later tests see it: stop instead.
    if (original_ && ::setns(original_.native(), CLONE_NEWNET) != 0) std::abort();
  }

 private:
  platform::Handle original_;
};

// Sends configuration requests to the kernel and waits for each one's
// acknowledgement, which comes after the kernel has sent its notices.
class Configurator {
 public:
  Configurator() : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

  // The kernel's error number for the request; 0 when done.
  int request(std::uint16_t type, std::uint16_t flags, const Payload& payload) {
    Buffer datagram;
    message(datagram, type, payload.bytes(), ++sequence_, NLM_F_REQUEST | NLM_F_ACK | flags);
    if (!socket_ || ::send(socket_.native(), datagram.data(), datagram.size(), 0) < 0) return errno;
    Buffer answer(8192);
    const ssize_t got = ::recv(socket_.native(), answer.data(), answer.size(), 0);
    if (got < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(int))) return EPROTO;
    nlmsghdr header;
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_seq != sequence_) return EPROTO;
    int status = 0;
    std::memcpy(&status, answer.data() + NLMSG_HDRLEN, sizeof status);
    return -status;
  }

  const platform::Handle& socket() const { return socket_; }

 private:
  platform::Handle socket_;
  std::uint32_t sequence_ = 0;
};

}  // namespace kalo::testing_support
