#pragma once

#include <string>

namespace kalo::platform {

// True when the network interface `name` exists, is up, and has the IPv4
// address `address` (dotted decimal). Asks the kernel directly: a TUN
// adapter reports no carrier state, and a new network namespace still shows
// the host's interfaces under /sys.
bool interfaceUpWithAddress(const std::string& name, const std::string& address);

}  // namespace kalo::platform
