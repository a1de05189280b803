#pragma once

#include "app/core/json/json_values.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// One remote server of the fallback tunnel: the core reaches it over VLESS
// on TCP with REALITY.
struct TunnelEntry {
  QString name;  // also names its core inbound and outbound, and its cooldown
  QString host;  // the server's numeric IP address
  QString sni;   // the server name of the REALITY handshake
  QString pbk;   // the server's REALITY public key, base64url
  QString sid;   // the REALITY short id; may be empty
  QString uuid;  // the VLESS user id
  int port = 0;

  // An entry from a decoded document item; none when any rule fails.
  static std::optional<TunnelEntry> fromJson(const Json& value);
  // name, host, port, sni, pbk, sid, uuid, in this order.
  Json toJson() const;
  bool operator==(const TunnelEntry&) const = default;

  // The field rules, matched against the whole text, case-sensitive.
  static const QRegularExpression& namePattern();
  static const QRegularExpression& sniPattern();
  static const QRegularExpression& keyPattern();
  static const QRegularExpression& sidPattern();
  static const QRegularExpression& uuidPattern();
};

// The three built-in entries, used whenever no valid document is stored.
const std::vector<TunnelEntry>& builtInTunnelEntries();

// The entries of a tunnel document ({"v": 1, "entries": [1 to 8 valid
// entries with unique names], …}), in document order; none when the value
// is no valid document.
std::optional<std::vector<TunnelEntry>> tunnelEntriesFrom(const Json& value);

// How long a document fetched with this `ttl` member stays fresh, in
// seconds: an integer clamped to 3600…604800, else 86400.
std::int64_t tunnelDocumentLifetime(const Json* ttl);

// The proxy core's configuration: one local HTTP proxy per entry on its
// port of `ports` (entry order), carrying HTTPS to the API and download
// hosts through that entry, everything else dropped. Compact JSON.
std::string serviceTunnelConfig(const std::vector<TunnelEntry>& entries, const std::vector<int>& ports);

}  // namespace kalo::app
