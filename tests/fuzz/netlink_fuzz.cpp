// The netlink answer reader on arbitrary datagrams: never reads past the
// bytes it has, and whatever it accepts is a well-formed snapshot that the
// link selections can take. The default-route change reader takes the same
// bytes as a notice, and never one from another sender than the kernel.
#include "platform/netlink_messages.h"
#include "platform/network_link.h"
#include "platform/route_change.h"

#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdlib>

using namespace kalo::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NetworkSnapshot snapshot;
  std::vector<int> wireless;
  std::optional<std::uint16_t> family;
  netlink::AnswerProgress progress{1};
  const netlink::MessageHandler handler = [&](std::uint16_t type, netlink::Bytes payload, std::string* error) {
    switch (type) {
      case RTM_NEWLINK: return netlink::parseLink(payload, snapshot.links, error);
      case RTM_NEWROUTE: return netlink::parseRoute(payload, snapshot.defaultRoutes, error);
      case RTM_NEWNEIGH: return netlink::parseNeighbour(payload, snapshot.neighbours, error);
      default:  // a generic-netlink family's answer
        return netlink::parseFamilyId(payload, family, error) &&
               netlink::parseWirelessInterface(payload, wireless, error);
    }
  };
  std::string error;
  if (!netlink::readDatagram(netlink::Bytes(data, size), progress, handler, &error) && error.empty()) std::abort();
  for (const NetworkLink& link : snapshot.links) {
    if (link.index <= 0 || link.name.empty()) std::abort();
    if (!link.hardwareAddress.empty() && link.hardwareAddress.size() % 3 != 2) std::abort();
  }
  for (const DefaultRoute& route : snapshot.defaultRoutes) {
    if (route.interfaceIndex <= 0) std::abort();
  }
  for (int index : wireless) {
    if (index <= 0) std::abort();
  }
  (void)selectQualityLink(snapshot);
  (void)selectContainerLink(snapshot);
  const netlink::Bytes notice(data, size);
  (void)defaultRouteChanged(notice, 0);
  if (defaultRouteChanged(notice, 1)) std::abort();
  return 0;
}
