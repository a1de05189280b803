#pragma once

#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::app {

// The ids of network keys, links, routes and hosts: the first 24 lower-case
// hex digits of the SHA-256 digest of the text's UTF-8 bytes.
std::string qualityId(std::string_view text);

// The network link the machine uses now.
struct QualityLink {
  std::optional<QString> name;  // the adapter's name, where the lookup gives it
  QString transport;            // "wifi", "cellular", "ethernet" or "other"
  QString id;                   // qualityId of the profile instance and the adapter
  QString nic;                  // the adapter's interface id
  bool ok = false;              // false only in the failure value

  // No usable link.
  static QualityLink failure() { return QualityLink{std::nullopt, QStringLiteral("other"), {}, {}, false}; }
  // transport/id/nic/ok: equal epochs are the same link (the name aside).
  QString epoch() const;
};

// Who a measurement or a load report runs for.
struct QualitySession {
  std::int64_t accountId = 0;
  QString accessToken;

  // The signed-in account's session; none when nobody is signed in.
  static std::optional<QualitySession> of(const AuthState& state);
};

// One measurable route of a proxy-core profile.
struct QualityRoute {
  std::string tag;
  std::string tech;    // "vless", "hysteria2", "shadowsocks" or "awg31"
  std::string id;      // qualityId of tech|host|port|network
  std::string hostId;  // qualityId of the host alone

  // The measurable routes of a profile, first outbound of each id first;
  // std::invalid_argument when the text is not a JSON object. A bad
  // outbound only leaves itself out.
  static std::vector<QualityRoute> parse(std::string_view profile);
  bool operator==(const QualityRoute&) const = default;
};

// The service's measurement plan for one network and one pass.
struct QualityCatalog {
  struct Node {
    std::string id;
    std::string host;
    std::vector<std::string> routes;  // host ids, first appearance first
    bool operator==(const Node&) const = default;
  };

  std::string ticket;
  std::string network;
  std::vector<Node> nodes;         // 1 to 512, in reply order
  std::vector<std::string> hints;  // up to 64 "node/tech" texts

  // A catalog from a reply body; none when it is malformed. Never throws.
  static std::optional<QualityCatalog> decode(const Json& body);
};

}  // namespace kalo::app
