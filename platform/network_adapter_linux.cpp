/*
 * Walks the system's interface address list until an entry matches in name, up flag and IPv4
 * address.
 */
#include "platform/network_adapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kalo::platform {

bool interfaceUpWithAddress(const std::string& name, const std::string& address) {
  in_addr wanted{};
  // Parsed before the list is fetched, so this return has nothing to free.
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface has one entry per address, so a mismatch does not end the search.
    if (a->ifa_name == nullptr || name != a->ifa_name || a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace kalo::platform
