#pragma once

#include "app/core/json/json_values.h"

#include <QString>

#include <map>
#include <optional>
#include <string>

namespace kalo::app {

// How a route shows on the home screen.
struct RouteDisplay {
  std::optional<QString> country;      // two-letter code
  std::optional<QString> countryName;  // as the service or the name table gives it
  std::optional<QString> technology;   // display label, such as "VLESS"
  bool operator==(const RouteDisplay&) const = default;
};

// The route tags of a profile with their display data, under the profile's
// route revision. The empty directory (no revision, no routes) stands for no
// running profile.
struct RouteDirectory {
  std::optional<std::string> revision;
  std::map<std::string, RouteDisplay> routes;  // by proxy-core route tag

  // The tags of a profile's "meta": empty unless it is an object with a
  // "kaloRoutes" object and a text "kaloRouteRevision".
  static RouteDirectory fromMeta(const Json* meta);
  bool operator==(const RouteDirectory&) const = default;
};

// The display label of a technology code, exact codes only: "vless" gives
// "VLESS", "awg31" "AWG 3.1"; anything else (another letter case too) none.
std::optional<QString> readableTechnology(const Json* code);
std::optional<QString> readableTechnology(std::string_view code);

}  // namespace kalo::app
