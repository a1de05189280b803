#pragma once

#include <string_view>

namespace kalo::platform {

// True for a plain IPv4 address in dotted-decimal form or a plain IPv6
// address (no port, no zone, no brackets, no prefix length).
bool isIpAddressText(std::string_view text);

}  // namespace kalo::platform
