/*
 * Decodes a JSON list of routes into a snapshot with a limited lifetime, and writes a reduced form
 * of it for the cache. Decoding is strict about routes: one that is malformed or repeats an id
 * rejects the whole snapshot, while faulty optional members are ignored. The lifetime runs on the
 * monotonic clock from the moment of decoding. A cached form decodes through the same path but
 * gets a lifetime of zero. The queries at the end filter the decoded routes, mostly by whether
 * they are confirmed.
 */
#include "app/features/android_auto/routes/route_snapshot.h"

#include "app/core/i18n/country_names.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/route_directory.h"
#include "common/protocol/formats.h"

#include <algorithm>
#include <limits>
#include <set>

namespace kalo::app {
namespace {

constexpr std::size_t kMaxProbeRoutes = 8;
constexpr std::int64_t kDefaultTtlSeconds = 120;

std::optional<std::string> hex24Member(const Json& value, std::string_view key) {
  std::optional<std::string> text = textMember(value, key);
  if (!text || !protocol::isHex24(*text)) return std::nullopt;
  return text;
}

// Only a JSON true counts; a number 1 or the text "true" does not.
bool isTrue(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

Json textOrNull(const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(nullptr); }

}  // namespace

// Needs both ids, a technology and one of four known bases; anything else gives nothing, which
// makes RouteSnapshot::decode() fail as a whole.
std::optional<ContainerRoute> ContainerRoute::decode(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> routeId = hex24Member(value, "routeId");
  std::optional<std::string> generation = hex24Member(value, "generation");
  const std::optional<std::string> technology = textMember(value, "technology");
  const std::optional<std::string> basis = textMember(value, "basis");
  if (!routeId || !generation || !technology || !basis) return std::nullopt;
  const bool personal = *basis == "personal" || *basis == "tested";
  if (!personal && *basis != "regional" && *basis != "starter") return std::nullopt;

  ContainerRoute route;
  route.routeId = std::move(*routeId);
  route.generation = std::move(*generation);
  if (const std::optional<std::string> name = textMember(value, "countryName")) {
    const QString trimmed = QString::fromStdString(*name).trimmed();
    if (!trimmed.isEmpty()) route.countryName = trimmed;
  }
  route.technology = readableTechnology(*technology).value_or(QString::fromStdString(*technology));
  // cacheMetadata() stores the finished name without a transport, so the suffix is not added a
  // second time when the cache is decoded.
  if (textMember(value, "transport") == "xhttp") route.technology += QStringLiteral(" XHTTP");
  const Json* confirmed = member(value, "confirmed");
  // A "regional" or "starter" route is never confirmed. For the other two bases a missing
  // "confirmed" means yes, and a present one must be true.
  route.confirmed = personal && (confirmed == nullptr || isTrue(confirmed));
  const std::optional<std::string> country = textMember(value, "country");
  route.country = country ? normalizeCountryCode(QString::fromStdString(*country)) : std::nullopt;
  // Without a usable code, the country is looked up from its name.
  if (!route.country) route.country = countryCodeForRussianName(route.countryName);
  return route;
}

Json ContainerRoute::cacheMetadata() const {
  Json out = Json::object();
  out["routeId"] = routeId;
  out["generation"] = generation;
  out["technology"] = technology.toStdString();
  out["countryName"] = textOrNull(countryName);
  out["country"] = textOrNull(country);
  // With no "confirmed" member written, the basis alone carries the state: "tested" decodes as
  // confirmed, "starter" as not. A personal route that was unconfirmed therefore becomes
  // "starter".
  out["basis"] = confirmed ? "tested" : "starter";
  return out;
}

// A route without a country code gives nothing, even if it has a country name; that name only
// stands in when the code has no known one.
std::optional<QString> ContainerRoute::advancedCountry() const {
  if (!country) return std::nullopt;
  if (std::optional<QString> name = countryNameFor(*country)) return name;
  return countryName;
}

std::optional<RouteSnapshot> RouteSnapshot::decode(const Json& value, std::optional<std::int64_t> serverTime) {
  if (!value.is_object() || isTrue(member(value, "shadow"))) return std::nullopt;
  const std::optional<std::string> containerId = textMember(value, "containerId");
  std::optional<std::string> revision = hex24Member(value, "revision");
  const std::optional<std::int64_t> validUntil = integerMember(value, "validUntil");
  const Json* routes = member(value, "routes");
  if (!containerId || !revision || !validUntil || routes == nullptr || !routes->is_array()) return std::nullopt;

  RouteSnapshot snapshot;
  std::set<std::string> ids;
  for (const Json& item : *routes) {
    std::optional<ContainerRoute> route = ContainerRoute::decode(item);
    if (!route || !ids.insert(route->routeId).second) return std::nullopt;
    snapshot.routes_.push_back(std::move(*route));
  }
  // All or nothing: nine ids, or a single malformed one, leave the probe list empty without
  // rejecting the snapshot.
  if (const Json* probes = member(value, "probeRoutes");
      probes != nullptr && probes->is_array() && probes->size() <= kMaxProbeRoutes &&
      std::all_of(probes->begin(), probes->end(),
                  [](const Json& id) { return id.is_string() && protocol::isHex24(id.get<std::string>()); })) {
    for (const Json& id : *probes) snapshot.probeRoutes_.push_back(id.get<std::string>());
  }

  std::int64_t ttlSeconds = 0;
  // A validUntil of zero or less means no lifetime, whatever ttlSeconds says. Otherwise ttlSeconds
  // wins over the difference: validUntil 1000 at server time 940 gives 60 seconds before the
  // clamp.
  if (*validUntil > 0) {
    if (const std::optional<std::int64_t> given = integerMember(value, "ttlSeconds")) {
      ttlSeconds = *given;
    } else if (!serverTime) {
      ttlSeconds = kDefaultTtlSeconds;
    } else {
      // Both in seconds since the epoch, either may be far off: compared
      // before subtracting, so nothing overflows.
      if (*validUntil <= *serverTime) {
        ttlSeconds = 0;
      } else if (*serverTime < 0 && *validUntil > std::numeric_limits<std::int64_t>::max() + *serverTime) {
        ttlSeconds = kMaxTtl.count();  // the difference does not fit: far more than the longest
      } else {
        ttlSeconds = *validUntil - *serverTime;
      }
    }
  }
  snapshot.ttl_ = std::chrono::seconds(std::clamp<std::int64_t>(ttlSeconds, 0, kMaxTtl.count()));
  snapshot.containerId_ = *containerId;
  snapshot.revision_ = std::move(*revision);
  snapshot.probeCountrySupported_ = isTrue(member(value, "probeCountrySupported"));
  snapshot.attemptHistory_ = isTrue(member(value, "attemptHistory"));
  if (const std::optional<std::int64_t> keep = integerMember(value, "maxKeepRoutes")) {
    // Clamped while still 64 bits wide, so the narrowing cannot change the value.
    snapshot.maxKeepRoutes_ = static_cast<int>(std::clamp<std::int64_t>(*keep, kMinKeepRoutes, kMaxKeepRoutes));
  }
  snapshot.decodedAtMs_ = AppClock::instance().monotonicMs();
  return snapshot;
}

// The zero validUntil makes decode() give the copy no lifetime. Probe routes, feature flags and
// the keep limit are left out and decode to their defaults.
Json RouteSnapshot::stored(std::int64_t cachedAtMs) const {
  Json out = Json::object();
  out["cachedAt"] = cachedAtMs;
  out["containerId"] = containerId_;
  out["revision"] = revision_;
  out["validUntil"] = 0;
  Json routes = Json::array();
  for (const ContainerRoute& route : routes_) routes.push_back(route.cacheMetadata());
  out["routes"] = std::move(routes);
  return out;
}

bool RouteSnapshot::fresh() const { return AppClock::instance().monotonicMs() < staleAtMs(); }

std::vector<ContainerRoute> RouteSnapshot::confirmedRoutes() const {
  std::vector<ContainerRoute> out;
  std::copy_if(routes_.begin(), routes_.end(), std::back_inserter(out), [](const auto& r) { return r.confirmed; });
  return out;
}

std::vector<ContainerRoute> RouteSnapshot::advancedRoutes() const {
  std::vector<ContainerRoute> out;
  std::copy_if(routes_.begin(), routes_.end(), std::back_inserter(out),
               [](const auto& r) { return r.confirmed && r.advancedCountry(); });
  return out;
}

// An id that is present but unconfirmed gives nothing, unlike contains(), which counts every
// route.
std::optional<std::string> RouteSnapshot::confirmedGenerationOf(const std::string& routeId) const {
  for (const ContainerRoute& route : routes_) {
    if (route.confirmed && route.routeId == routeId) return route.generation;
  }
  return std::nullopt;
}

bool RouteSnapshot::contains(const std::string& routeId) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const auto& r) { return r.routeId == routeId; });
}

}  // namespace kalo::app
