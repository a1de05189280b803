#pragma once

// Netlink messages built byte by byte, for tests that feed the parsers or
// configure a test network namespace through the kernel.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::testing_support {

using Buffer = std::vector<std::uint8_t>;

inline void pad(Buffer& bytes) { bytes.resize(NLMSG_ALIGN(bytes.size())); }

template <typename T>
Buffer raw(const T& value) {
  Buffer bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

inline Buffer address(int family, const char* text) {
  Buffer bytes(family == AF_INET ? 4 : 16);
  if (::inet_pton(family, text, bytes.data()) != 1) throw std::invalid_argument(text);
  return bytes;
}
inline Buffer ipv4(const char* text) { return address(AF_INET, text); }
inline Buffer ipv6(const char* text) { return address(AF_INET6, text); }

// A message payload: a fixed header, then attributes.
class Payload {
 public:
  Payload() = default;  // a list of nested attributes, without a fixed header
  template <typename Head>
  explicit Payload(const Head& head) : bytes_(raw(head)) {
    pad(bytes_);
  }
  Payload& attribute(std::uint16_t type, const Buffer& value) {
    const Buffer header = raw(nlattr{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type});
    bytes_.insert(bytes_.end(), header.begin(), header.end());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    pad(bytes_);
    return *this;
  }
  Payload& u32(std::uint16_t type, std::uint32_t value) { return attribute(type, raw(value)); }
  Payload& text(std::uint16_t type, const std::string& value) {
    Buffer bytes(value.begin(), value.end());
    bytes.push_back(0);
    return attribute(type, bytes);
  }
  const Buffer& bytes() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  Buffer bytes_;
};

// Adds one message to `datagram`.
inline void message(Buffer& datagram, std::uint16_t type, const Buffer& payload, std::uint32_t sequence = 1,
                    std::uint16_t flags = NLM_F_MULTI) {
  const Buffer header =
      raw(nlmsghdr{static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size()), type, flags, sequence, 0});
  datagram.insert(datagram.end(), header.begin(), header.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  pad(datagram);
}

// The head of a route message: a static route of the universe scope.
inline rtmsg routeOf(unsigned char family, unsigned char dstLength = 0, unsigned char table = RT_TABLE_MAIN,
                     unsigned char type = RTN_UNICAST) {
  rtmsg head{};
  head.rtm_family = family;
  head.rtm_dst_len = dstLength;
  head.rtm_table = table;
  head.rtm_protocol = RTPROT_STATIC;
  head.rtm_scope = RT_SCOPE_UNIVERSE;
  head.rtm_type = type;
  return head;
}

}  // namespace kalo::testing_support
