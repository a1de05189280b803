#include "platform/network_adapter.h"

#include "platform/text_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before iphlpapi.h, which needs its types.
#include <iphlpapi.h>

#include <vector>

namespace kalo::platform {

// The adapter is named by its friendly name (the one the TUN driver is
// given); its unicast IPv4 addresses are compared, whatever their prefix.
bool interfaceUpWithAddress(const std::string& name, const std::string& address) {
  IN_ADDR wanted{};
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
  const std::wstring wideName = win::widen(name);
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls: try a few times.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result =
        ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return false;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->FriendlyName == nullptr || wideName != adapter->FriendlyName) continue;
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* socketAddress = unicast->Address.lpSockaddr;
      if (socketAddress == nullptr || socketAddress->sa_family != AF_INET) continue;
      if (reinterpret_cast<const SOCKADDR_IN*>(socketAddress)->sin_addr.s_addr == wanted.s_addr) return true;
    }
  }
  return false;
}

}  // namespace kalo::platform
