#pragma once

#include "platform/network_link.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Used by readNetworkSnapshot and the route-change watch, open for tests:
// the kernel's netlink answers and notices read from plain bytes. Every
// length is checked against the bytes there are; anything malformed gives
// false and why, never a read past the end.
namespace kalo::platform::netlink {

using Bytes = std::span<const std::uint8_t>;

// Where the answer to one request stands.
struct AnswerProgress {
  std::uint32_t sequence = 0;  // of the request; a message with another one is refused
  bool finished = false;       // the end of a dump, or the acknowledgement, arrived
  bool interrupted = false;    // the kernel's list changed during the dump: ask again
  int refusal = 0;             // the kernel's (positive) error number when it refused
};

// One message of a datagram.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  Bytes payload;  // what follows the message header
};

// Called with each message of a datagram in turn; false stops the walk as
// malformed and says why in `error` (never null).
using MessageVisitor = std::function<bool(const Message& message, std::string* error)>;

// Hands the messages of `datagram` to `visit` in order, each after checking
// that its length fits the bytes there are; checks nothing else (a kernel
// notification carries the sequence number of whoever caused it). False
// when the datagram is empty or malformed, or `visit` refused a message.
bool forEachMessage(Bytes datagram, const MessageVisitor& visit, std::string* error);

// Called with the type and the payload of each data message; false stops
// the answer as malformed (and should say why).
using MessageHandler = std::function<bool(std::uint16_t type, Bytes payload, std::string* error)>;

// Reads one datagram of the answer: hands its data messages to `onMessage`
// and notes the end, an interruption or a refusal in `progress`. False when
// the datagram is malformed, the kernel refused (progress.refusal), or a
// handler refused a message.
bool readDatagram(Bytes datagram, AnswerProgress& progress, const MessageHandler& onMessage, std::string* error);

// The payload of an RTM_NEWLINK message as a link (its wireless flag false).
bool parseLink(Bytes payload, std::vector<NetworkLink>& into, std::string* error);

// The payload of an RTM_NEWROUTE message: adds the default routes of the
// main table it describes (one per next hop), nothing for other routes.
bool parseRoute(Bytes payload, std::vector<DefaultRoute>& into, std::string* error);

// The payload of an RTM_NEWNEIGH message: adds the entry when it is an IPv4
// or IPv6 one with a link-layer address that is (or may still be) valid.
bool parseNeighbour(Bytes payload, std::vector<Neighbour>& into, std::string* error);

// The payload of the generic-netlink controller's answer about a family:
// its id.
bool parseFamilyId(Bytes payload, std::optional<std::uint16_t>& id, std::string* error);

// The payload of one interface of the Wi-Fi configuration's interface dump:
// adds its interface index (nothing for a wireless device without one).
bool parseWirelessInterface(Bytes payload, std::vector<int>& into, std::string* error);

// Hardware address bytes in the text form of NetworkLink::hardwareAddress.
std::string hardwareAddressText(Bytes address);

}  // namespace kalo::platform::netlink
