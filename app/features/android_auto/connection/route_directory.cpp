/*
 * Turns profile metadata into a table from route tag to display texts, along with the revision it
 * belongs to. Metadata without its basic parts gives an empty directory, whereas a bad entry costs
 * only itself. Technology codes pass through a fixed label table on the way.
 */
#include "app/features/android_auto/connection/route_directory.h"

#include <array>
#include <utility>

namespace kalo::app {

namespace {

std::optional<QString> textOf(const Json& object, std::string_view key) {
  std::optional<std::string> text = textMember(object, key);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

}  // namespace

RouteDirectory RouteDirectory::fromMeta(const Json* meta) {
  if (meta == nullptr || !meta->is_object()) return {};
  const Json* routes = member(*meta, "kaloRoutes");
  std::optional<std::string> revision = textMember(*meta, "kaloRouteRevision");
  // Routes without a text revision are dropped as a whole, even when each entry is well formed.
  if (routes == nullptr || !routes->is_object() || !revision) return {};

  RouteDirectory directory;
  directory.revision = std::move(revision);
  for (const auto& [tag, value] : routes->items()) {
    if (!value.is_object()) continue;
    // A missing country, name or known technology leaves just that field empty; the route stays
    // listed.
    directory.routes[tag] =
        RouteDisplay{textOf(value, "country"), textOf(value, "countryName"), readableTechnology(member(value, "tech"))};
  }
  return directory;
}

std::optional<QString> readableTechnology(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 9> kLabels{{
      {"vless", "VLESS"},
      {"hysteria", "Hysteria 2"},
      {"hysteria2", "Hysteria 2"},
      {"kaloawg", "AWG 3.1"},
      {"awg31", "AWG 3.1"},
      {"wireguard", "WireGuard"},
      {"shadowsocks", "Shadowsocks"},
      {"ikev2", "IKEv2"},
      {"l2tp-ipsec", "L2TP/IPsec"},
  }};
  for (const auto& [known, label] : kLabels) {
    // Exact match: "hysteria" and "hysteria2" share a label, while "VLESS" in capitals finds none.
    if (code == known) return QString::fromLatin1(label);
  }
  return std::nullopt;
}

std::optional<QString> readableTechnology(const Json* code) {
  // get_ref throws on a value that is not a string, so the type is tested first.
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return readableTechnology(code->get_ref<const std::string&>());
}

}  // namespace kalo::app
