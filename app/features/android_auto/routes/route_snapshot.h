#pragma once

#include "app/core/json/json_values.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// One route of a route container, as the service serves it.
struct ContainerRoute {
  std::string routeId;     // 24 lower-case hex digits
  std::string generation;  // 24 lower-case hex digits
  QString technology;      // display text, " XHTTP" appended for that transport
  std::optional<QString> countryName;
  std::optional<QString> country;  // two-letter code
  bool confirmed = false;

  // The route from a service or stored route object; none when any rule
  // fails. Never throws.
  static std::optional<ContainerRoute> decode(const Json& value);
  // The stored form: routeId, generation, technology, countryName,
  // country, basis ("tested" when confirmed, else "starter").
  Json cacheMetadata() const;
  // The country's name in the interface language, else the served name;
  // none without a country.
  std::optional<QString> advancedCountry() const;
  // Route id, "/", generation: how a selection is stored.
  std::string selectionText() const { return routeId + "/" + generation; }
  bool operator==(const ContainerRoute&) const = default;
};

// The service's routes for one network of one account, for a while.
class RouteSnapshot {
 public:
  static constexpr std::chrono::seconds kMaxTtl{900};
  static constexpr int kMinKeepRoutes = 16;
  static constexpr int kMaxKeepRoutes = 64;

  // A snapshot from a service answer or a stored snapshot; `serverTime` is
  // the answer's date in seconds since the epoch, when known. None when any
  // rule fails. Never throws. Its age starts now, on the app clock.
  static std::optional<RouteSnapshot> decode(const Json& value, std::optional<std::int64_t> serverTime = std::nullopt);

  // The stored form, with `cachedAtMs` and a validUntil of 0 (so a restored
  // snapshot is never fresh), every route in order.
  Json stored(std::int64_t cachedAtMs) const;

  std::chrono::milliseconds ttl() const { return ttl_; }
  bool fresh() const;
  // When it stops being fresh, in monotonic ms of the app clock.
  std::int64_t staleAtMs() const { return decodedAtMs_ + ttl_.count(); }
  const std::string& containerId() const { return containerId_; }
  const std::string& revision() const { return revision_; }
  const std::vector<ContainerRoute>& routes() const { return routes_; }
  const std::vector<std::string>& probeRoutes() const { return probeRoutes_; }
  bool probeCountrySupported() const { return probeCountrySupported_; }
  bool attemptHistory() const { return attemptHistory_; }
  int maxKeepRoutes() const { return maxKeepRoutes_; }

  std::vector<ContainerRoute> confirmedRoutes() const;
  // The confirmed routes with a country, in order.
  std::vector<ContainerRoute> advancedRoutes() const;
  std::optional<std::string> confirmedGenerationOf(const std::string& routeId) const;
  bool contains(const std::string& routeId) const;

 private:
  RouteSnapshot() = default;

  std::int64_t decodedAtMs_ = 0;  // monotonic
  std::chrono::milliseconds ttl_{0};
  std::string containerId_;
  std::string revision_;
  std::vector<ContainerRoute> routes_;
  std::vector<std::string> probeRoutes_;
  bool probeCountrySupported_ = false;
  bool attemptHistory_ = false;
  int maxKeepRoutes_ = kMinKeepRoutes;
};

}  // namespace kalo::app
