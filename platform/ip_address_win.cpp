/*
 * Accepts a text when inet_pton parses it whole as IPv4 or, failing that, as IPv6.
 */
#include "platform/ip_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace kalo::platform {

bool isIpAddressText(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  IN6_ADDR v6{};
  IN_ADDR v4{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

}  // namespace kalo::platform
