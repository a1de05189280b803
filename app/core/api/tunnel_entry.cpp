/*
 * Turns tunnel entries from JSON into checked values and from those into the proxy core's
 * configuration. A document passes tunnelEntriesFrom, which has fromJson check each item and
 * accepts the list only as a whole; the built-in list is the alternative when no document is
 * usable. serviceTunnelConfig then pairs entries with local ports by index and writes one closed
 * route per entry. The names carry the links between the parts, so they have to be unique within a
 * list.
 */
#include "app/core/api/tunnel_entry.h"

#include "common/service_hosts.h"
#include "platform/ip_address.h"

#include <QHostAddress>

#include <algorithm>
#include <set>

namespace kalo::app {
namespace {

constexpr std::size_t kMaxEntries = 8;

QRegularExpression wholeText(const char* pattern) {
  // Anchored at both ends, so the whole text has to fit. An unanchored search would accept "a b"
  // as a name because of the "a" in it.
  return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

bool matches(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

// A numeric address of a remote machine: the unspecified address reaches
// this machine, so it counts as loopback, and so does an IPv4 loopback
// address written in IPv6.
bool remoteAddress(const QString& text) {
  // Host names end here; only a literal address goes on to the range checks.
  if (!platform::isIpAddressText(text.toStdString())) return false;
  QHostAddress address(text);
  if (address.isNull()) return false;
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(v4);
  if (address.isLoopback() || address.isLinkLocal()) return false;
  return address != QHostAddress(QHostAddress::AnyIPv4) && address != QHostAddress(QHostAddress::AnyIPv6);
}

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

const QRegularExpression& TunnelEntry::namePattern() {
  static const QRegularExpression pattern = wholeText("[a-z0-9-]{1,16}");
  return pattern;
}
const QRegularExpression& TunnelEntry::sniPattern() {
  // This alone would let a single label such as "localhost" through; fromJson also asks for a dot.
  static const QRegularExpression pattern = wholeText("[a-z0-9.-]{1,253}");
  return pattern;
}
const QRegularExpression& TunnelEntry::keyPattern() {
  static const QRegularExpression pattern = wholeText("[A-Za-z0-9_-]{43}");
  return pattern;
}
const QRegularExpression& TunnelEntry::sidPattern() {
  // Whole pairs of hex digits, from none to eight: "7d3e" fits, "7d3" does not, and the empty text
  // does.
  static const QRegularExpression pattern = wholeText("(?:[0-9a-f]{2}){0,8}");
  return pattern;
}
const QRegularExpression& TunnelEntry::uuidPattern() {
  static const QRegularExpression pattern = wholeText("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return pattern;
}

std::optional<TunnelEntry> TunnelEntry::fromJson(const Json& value) {
  TunnelEntry entry;
  std::optional<std::string> texts[6];
  const char* keys[6] = {"name", "host", "sni", "pbk", "sid", "uuid"};
  for (int i = 0; i < 6; ++i) {
    texts[i] = textMember(value, keys[i]);
    // Each of the six texts has to be present; "sid" may be empty but not absent.
    if (!texts[i]) return std::nullopt;
  }
  const std::optional<std::int64_t> port = integerMember(value, "port");
  if (!port) return std::nullopt;
  entry.name = QString::fromStdString(*texts[0]);
  entry.host = QString::fromStdString(*texts[1]);
  entry.sni = QString::fromStdString(*texts[2]);
  entry.pbk = QString::fromStdString(*texts[3]);
  entry.sid = QString::fromStdString(*texts[4]);
  entry.uuid = QString::fromStdString(*texts[5]);
  // The port is tested while still 64 bits wide. Narrowed first, 4294967739 would turn into 443
  // and pass.
  if (!matches(namePattern(), entry.name) || !remoteAddress(entry.host) || !matches(sniPattern(), entry.sni) ||
      !entry.sni.contains(u'.') || !matches(keyPattern(), entry.pbk) || !matches(sidPattern(), entry.sid) ||
      !matches(uuidPattern(), entry.uuid) || *port < 1 || *port > 65535) {
    return std::nullopt;
  }
  entry.port = static_cast<int>(*port);
  return entry;
}

Json TunnelEntry::toJson() const {
  // Writes the same keys that fromJson reads, so a valid entry survives the way out and back.
  Json out = Json::object();
  out["name"] = name.toStdString();
  out["host"] = host.toStdString();
  out["port"] = port;
  out["sni"] = sni.toStdString();
  out["pbk"] = pbk.toStdString();
  out["sid"] = sid.toStdString();
  out["uuid"] = uuid.toStdString();
  return out;
}

const std::vector<TunnelEntry>& builtInTunnelEntries() {
  static const std::vector<TunnelEntry> entries = [] {
    const QString user = fromView(hosts::kTunnelUserId);
    // One index picks both the address and the server name, so the two arrays have to keep the
    // same order, and that order has to match the rows below.
    const auto at = [](std::size_t i) {
      return std::pair{fromView(hosts::kTunnelAddresses[i]), fromView(hosts::kTunnelServerNames[i])};
    };
    return std::vector<TunnelEntry>{
        {"msk1", at(0).first, at(0).second, "Qm7TzKp2VwLr9NcYbF4hXs8GdJ1eUo3RaHi6tMqZyWv", "c4a92b61", user, 2053},
        {"pol2", at(1).first, at(1).second, "Hy3nDk8QwPz1LcVb7RfMs2TgXj9YeKu4NoA6iWq5ZtE", "7d3e5c08", user, 2053},
        {"ams1", at(2).first, at(2).second, "Gf2uLm9RsTx4WcKn7PbVz1QdHy8JeXo3MaZi5kNr6Bw", "e6b2f4a8", user, 2053},
    };
  }();
  return entries;
}

std::optional<std::vector<TunnelEntry>> tunnelEntriesFrom(const Json& value) {
  const Json* version = member(value, "v");
  const Json* items = member(value, "entries");
  if (version == nullptr || !version->is_number() || *version != 1) return std::nullopt;
  // An empty list is refused too: callers may rely on at least one entry in an accepted document.
  if (items == nullptr || !items->is_array() || items->empty() || items->size() > kMaxEntries) return std::nullopt;
  std::vector<TunnelEntry> entries;
  std::set<QString> names;
  for (const Json& item : *items) {
    std::optional<TunnelEntry> entry = TunnelEntry::fromJson(item);
    // One bad or repeated entry rejects the whole document. Names must differ because cooldowns
    // are kept by name and the configuration's tags are built from them; two equal names would
    // share both.
    if (!entry || !names.insert(entry->name).second) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::int64_t tunnelDocumentLifetime(const Json* ttl) {
  const std::optional<std::int64_t> seconds = ttl == nullptr ? std::nullopt : exactInteger(*ttl);
  if (!seconds) return 86'400;
  // Keeps the lifetime between an hour and a week: 60 becomes 3,600 and 1,000,000 becomes 604,800.
  // A missing or non-integer value has already been given a day.
  return std::clamp<std::int64_t>(*seconds, 3'600, 604'800);
}

std::string serviceTunnelConfig(const std::vector<TunnelEntry>& entries, const std::vector<int>& ports) {
  const auto tag = [](const char* prefix, const TunnelEntry& entry) { return prefix + entry.name.toStdString(); };
  Json inbounds = Json::array();
  Json outbounds = Json::array();
  Json rules = Json::array();
  Json allInbounds = Json::array();
  Json domains = Json::array();
  // The "full:" prefix matches the exact host name only, not its subdomains.
  for (std::string_view host : hosts::kTunnelledHosts) domains.push_back("full:" + std::string(host));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TunnelEntry& entry = entries[i];
    Json inbound = Json::object();
    inbound["tag"] = tag("in-", entry);
    inbound["listen"] = "127.0.0.1";
    // Entry i listens on ports[i], the pairing the tunnel uses to find an entry's port. A missing
    // port is written as 0 rather than read past the end.
    inbound["port"] = i < ports.size() ? ports[i] : 0;
    inbound["protocol"] = "http";
    inbound["settings"] = Json::object();
    inbounds.push_back(std::move(inbound));

    Json user = Json::object();
    user["id"] = entry.uuid.toStdString();
    user["encryption"] = "none";
    user["flow"] = "xtls-rprx-vision";
    Json server = Json::object();
    server["address"] = entry.host.toStdString();
    server["port"] = entry.port;
    server["users"] = Json::array({user});
    Json reality = Json::object();
    reality["serverName"] = entry.sni.toStdString();
    reality["fingerprint"] = "chrome";
    reality["publicKey"] = entry.pbk.toStdString();
    reality["shortId"] = entry.sid.toStdString();
    Json stream = Json::object();
    stream["network"] = "tcp";
    stream["security"] = "reality";
    stream["realitySettings"] = std::move(reality);
    Json outbound = Json::object();
    outbound["tag"] = tag("out-", entry);
    outbound["protocol"] = "vless";
    outbound["settings"] = Json::object();
    outbound["settings"]["vnext"] = Json::array({server});
    outbound["streamSettings"] = std::move(stream);
    outbounds.push_back(std::move(outbound));

    // Ties the entry's inbound to the outbound of the same name. A health check through one local
    // port thus tests that entry alone, and traffic does not spill over to another.
    Json rule = Json::object();
    rule["type"] = "field";
    rule["inboundTag"] = Json::array({tag("in-", entry)});
    // Copied, not moved, since the rule of each further entry needs the list again.
    rule["domain"] = domains;
    rule["port"] = "443";
    rule["outboundTag"] = tag("out-", entry);
    rules.push_back(std::move(rule));
    allInbounds.push_back(tag("in-", entry));
  }
  // The core sends unmatched traffic to its first outbound, which here is the first entry. This
  // sink, with the rule below, catches requests for other hosts or ports instead.
  Json drop = Json::object();
  drop["tag"] = "drop";
  drop["protocol"] = "blackhole";
  outbounds.push_back(std::move(drop));
  Json last = Json::object();
  last["type"] = "field";
  last["inboundTag"] = std::move(allInbounds);
  last["outboundTag"] = "drop";
  // Must stay behind the entries' rules: the first matching rule wins, and this one matches every
  // inbound, so placed earlier it would drop the service's own traffic.
  rules.push_back(std::move(last));

  Json config = Json::object();
  config["log"] = Json::object();
  config["log"]["loglevel"] = "none";
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = std::move(outbounds);
  config["routing"] = Json::object();
  config["routing"]["domainStrategy"] = "AsIs";
  config["routing"]["rules"] = std::move(rules);
  return config.dump();
}

}  // namespace kalo::app
