/*
 * Turns the inputs of route quality measurement into checked values: a profile's outbounds become
 * routes with hashed ids, and the service's JSON answer becomes a catalog of nodes and hints. Both
 * readers are lenient with single entries and strict about the whole: an unusable outbound or node
 * is skipped, while a profile that is no JSON object throws and a catalog without its required
 * members yields none. Outbounds pass through technologyOf and endpointOf before they are hashed.
 * No state is shared apart from regular expressions, each built once on first use.
 */
#include "app/features/android_auto/quality/quality_values.h"

#include "common/crypto/sha256.h"
#include "common/service_hosts.h"

#include <QRegularExpression>

#include <charconv>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace kalo::app {
namespace {

// Counted on the raw list, before bad nodes are dropped: 513 entries refuse the whole catalog.
constexpr std::size_t kMaxNodes = 512;
// Unlike the node limit this one truncates: hints beyond the 64th are ignored and the catalog
// stays valid.
constexpr std::size_t kMaxHints = 64;

// Anchors the pattern at both ends of the text. `matches` alone accepts a hit anywhere inside it,
// so a format check without this would pass longer texts.
QRegularExpression wholeText(const QString& pattern) {
  return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

bool matches(const QRegularExpression& pattern, const std::string& text) {
  return pattern.match(QString::fromStdString(text)).hasMatch();
}

// White space as JavaScript's \s reads it, spelled out: PCRE's own \s
// differs from it outside ASCII.
constexpr char kSpaces[] =
    R"(\t\n\x{0b}\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})";

// JavaScript's line ends, for a line's start and end: PCRE's multi-line
// mode knows the line feed only.
constexpr char kLineStart[] = R"((?<![^\n\r\x{2028}\x{2029}]))";
// Doubly negative on purpose: no character other than a line end may follow. That holds before a
// line end and also at the very end of the text, and it consumes nothing.
constexpr char kLineEnd[] = R"((?![^\n\r\x{2028}\x{2029}]))";

// The endpoint line of an awg31 profile: host (an IPv6 address in brackets,
// or anything without a colon or white space) and port, any line, any case.
const QRegularExpression& endpointPattern() {
  static const QRegularExpression pattern(
      QStringLiteral("%2[%1]*Endpoint[%1]*=[%1]*(\\[[^\\]]+\\]|[^:%1]+):([0-9]+)[%1]*%3")
          .arg(QLatin1String(kSpaces), QLatin1String(kLineStart), QLatin1String(kLineEnd)),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

// A host name under one of the service's quality domains: labels of 1 to
// 63 characters, each followed by a dot, then the domain itself.
bool qualityNodeHost(const std::string& host) {
  // At least one label is required, so the bare domain does not pass, nor does a host with
  // upper-case letters.
  static const std::vector<QRegularExpression> patterns = [] {
    std::vector<QRegularExpression> out;
    for (std::string_view domain : hosts::kQualityDomains) {
      // Escaped, so that a dot in the domain matches only a dot.
      out.push_back(wholeText(QStringLiteral("(?:[a-z0-9-]{1,63}\\.)+") +
                              QRegularExpression::escape(QString::fromUtf8(domain.data(), qsizetype(domain.size())))));
    }
    return out;
  }();
  for (const QRegularExpression& pattern : patterns) {
    if (matches(pattern, host)) return true;
  }
  return false;
}

// A value as text the way the service's own clients write it into ids:
// texts as they are, nothing as empty or "null", everything else as JSON.
std::string textOf(const Json* value, const char* absent) {
  if (value == nullptr || value->is_null()) return absent;
  if (value->is_string()) return value->get<std::string>();
  return encodeJson(*value);
}

// The match is exact and case-sensitive. The returned word goes into the route id, so renaming one
// changes the ids of all routes that use it.
std::optional<std::string> technologyOf(const std::string& protocol) {
  if (protocol == "vless") return "vless";
  if (protocol == "hysteria") return "hysteria2";
  if (protocol == "shadowsocks") return "shadowsocks";
  if (protocol == "kaloawg") return "awg31";
  return std::nullopt;
}

// The host may still carry IPv6 brackets and the port may be out of range; `QualityRoute::parse`
// strips the former and checks the latter.
struct Endpoint {
  std::string host;
  std::optional<std::int64_t> port;
};

// Finds the server in one of three layouts: a text profile for awg31, a one-element list for vless
// and shadowsocks, and the settings object itself for hysteria2.
std::optional<Endpoint> endpointOf(const std::string& tech, const Json& settings) {
  if (tech == "awg31") {
    const std::optional<std::string> profile = textMember(settings, "profile");
    if (!profile) return std::nullopt;
    const QRegularExpressionMatch found = endpointPattern().match(QString::fromStdString(*profile));
    if (!found.hasMatch()) return std::nullopt;
    const std::string digits = found.captured(2).toStdString();
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // A number too long for an int is no port either.
    if (error != std::errc() || end != digits.data() + digits.size())
      return Endpoint{found.captured(1).toStdString(), 0};
    return Endpoint{found.captured(1).toStdString(), port};
  }
  const Json* server = &settings;
  if (tech == "vless" || tech == "shadowsocks") {
    const Json* list = member(settings, tech == "vless" ? "vnext" : "servers");
    // Exactly one server is required, since a route stands for a single endpoint.
    if (list == nullptr || !list->is_array() || list->size() != 1 || !(*list)[0].is_object()) return std::nullopt;
    server = &(*list)[0];
  }
  const std::optional<std::string> host = textMember(*server, "address");
  if (!host) return std::nullopt;
  return Endpoint{*host, integerMember(*server, "port")};
}

}  // namespace

// Keeps 24 hex digits, 96 bits of the hash; `QualityCatalog::decode` expects the same length of
// the ids in a node's routes.
std::string qualityId(std::string_view text) { return crypto::sha256Hex(text).substr(0, 24); }

// The link's name is left out, so links that differ only in name share an epoch, while a change of
// `ok` alone makes a new one.
QString QualityLink::epoch() const {
  return transport + u'/' + id + u'/' + nic + u'/' + (ok ? QStringLiteral("true") : QStringLiteral("false"));
}

std::optional<QualitySession> QualitySession::of(const AuthState& state) {
  const auto* signedIn = std::get_if<AuthAuthenticated>(&state);
  if (signedIn == nullptr) return std::nullopt;
  return QualitySession{signedIn->account().id, signedIn->accessToken()};
}

std::vector<QualityRoute> QualityRoute::parse(std::string_view profile) {
  const std::optional<Json> decoded = decodeKeepingNumbers(profile);
  if (!decoded || !decoded->is_object()) throw std::invalid_argument("the profile is not a JSON object");
  std::vector<QualityRoute> routes;
  const Json* outbounds = member(*decoded, "outbounds");
  // A profile without an outbound list is no error; it merely has no routes.
  if (outbounds == nullptr || !outbounds->is_array()) return routes;
  std::unordered_set<std::string> kept;
  for (const Json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const std::optional<std::string> tag = textMember(outbound, "tag");
    const Json* settings = member(outbound, "settings");
    if (!tag || tag->empty() || tag->starts_with("last-") || settings == nullptr || !settings->is_object()) continue;
    const std::optional<std::string> protocol = textMember(outbound, "protocol");
    const std::optional<std::string> tech = protocol ? technologyOf(*protocol) : std::nullopt;
    if (!tech) continue;
    const std::optional<Endpoint> endpoint = endpointOf(*tech, *settings);
    if (!endpoint || endpoint->host.empty() || !endpoint->port || *endpoint->port < 1 || *endpoint->port > 65535) {
      continue;
    }
    std::string host = QString::fromStdString(endpoint->host).toLower().toStdString();
    // Brackets go before hashing, so that an IPv6 host gets the same host id whether it was
    // written with or without them.
    if (host.starts_with('[')) host.erase(0, 1);
    if (host.ends_with(']')) host.pop_back();
    const Json* stream = member(outbound, "streamSettings");
    const std::string network =
        stream != nullptr && stream->is_object()
            ? QString::fromStdString(textOf(member(*stream, "network"), "")).toLower().toStdString()
            : std::string();
    // For vless on host H, port 443 and network WS the hashed text is "vless|h|443|ws"; without a
    // network it ends in "|". The second hash covers the host alone, so routes of different
    // technologies on one host share it.
    QualityRoute route{*tag, *tech,
                       qualityId(*tech + "|" + host + "|" + std::to_string(*endpoint->port) + "|" + network),
                       qualityId(host)};
    // The first outbound with a given id wins; a later one is dropped even if its tag differs.
    if (kept.insert(route.id).second) routes.push_back(std::move(route));
  }
  return routes;
}

std::optional<QualityCatalog> QualityCatalog::decode(const Json& body) {
  static const QRegularExpression ticketPattern = wholeText(QStringLiteral("[A-Za-z0-9_-]{32}"));
  static const QRegularExpression networkPattern = wholeText(QStringLiteral("[a-f0-9]{32}"));
  static const QRegularExpression nodeIdPattern = wholeText(QStringLiteral("[a-z0-9-]{1,40}"));
  static const QRegularExpression hostIdPattern = wholeText(QStringLiteral("[a-f0-9]{24}"));
  QualityCatalog catalog;
  const std::optional<std::string> ticket = textMember(body, "ticket");
  const std::optional<std::string> network = textMember(body, "network");
  if (!ticket || !network || !matches(ticketPattern, *ticket) || !matches(networkPattern, *network)) {
    return std::nullopt;
  }
  catalog.ticket = *ticket;
  catalog.network = *network;
  const Json* nodes = member(body, "nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->size() > kMaxNodes) return std::nullopt;
  for (const Json& item : *nodes) {
    const std::optional<std::string> host = textMember(item, "host");
    const std::optional<std::string> id = textMember(item, "id");
    const Json* routes = member(item, "routes");
    if (!host || !id || routes == nullptr || !routes->is_array() || !qualityNodeHost(*host) ||
        !matches(nodeIdPattern, *id)) {
      continue;
    }
    Node node{*id, *host, {}};
    std::set<std::string> seen;
    for (const Json& route : *routes) {
      if (!route.is_string()) continue;
      const std::string hostId = route.get<std::string>();
      // Malformed and repeated ids are skipped and the order of the rest is kept. A node left with
      // no routes still stays in the catalog.
      if (matches(hostIdPattern, hostId) && seen.insert(hostId).second) node.routes.push_back(hostId);
    }
    catalog.nodes.push_back(std::move(node));
  }
  if (catalog.nodes.empty()) return std::nullopt;
  if (const Json* hints = member(body, "hints"); hints != nullptr && hints->is_array()) {
    for (const Json& hint : *hints) {
      // Only hints that were kept count here, so entries that are no objects do not use up the
      // limit.
      if (catalog.hints.size() == kMaxHints) break;
      if (!hint.is_object()) continue;
      // A hint with node "a" and no tech becomes "a/null". The node is not compared with the
      // catalog's nodes.
      catalog.hints.push_back(textOf(member(hint, "node"), "null") + "/" + textOf(member(hint, "tech"), "null"));
    }
  }
  return catalog;
}

}  // namespace kalo::app
