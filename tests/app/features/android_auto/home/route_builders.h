#pragma once

// Route containers as the service sends them to the home: routes, the
// container's snapshot, container connections with their profiles and the
// tags that carry each route, and the engine's statistics frames over
// those tags.
#include "app/core/json/json_values.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kalo::app::testing {

constexpr std::int64_t kSnapshotValidUntil = 1'800'000'000;   // seconds since the epoch
constexpr std::int64_t kConnectionExpiresAt = 1'900'000'000;  // seconds since the epoch
constexpr std::int64_t kAttemptIssuedAt = kEpochMs / 1000;    // the attempt's time, at the clock's start

// Route `id` (its id the digit 24 times) of generation "e…", over VLESS:
// confirmed ("tested") or a starter route; `country` and the service's
// `countryName` left out when null.
inline Json route(char id, const char* country = "DE", bool confirmed = true, const char* countryName = nullptr) {
  Json value{{"routeId", hex24(id)},
             {"generation", hex24('e')},
             {"technology", "vless"},
             {"basis", confirmed ? "tested" : "starter"}};
  if (country != nullptr) value["country"] = country;
  if (countryName != nullptr) value["countryName"] = countryName;
  return value;
}

// Confirmed routes `ids` (route id digits) in `country`.
inline std::vector<Json> routesOf(const std::string& ids, const char* country = "DE") {
  std::vector<Json> out;
  for (char id : ids) out.push_back(route(id, country));
  return out;
}

// What a snapshot says besides its routes.
struct SnapshotShape {
  std::string revision = hex24('a');
  std::int64_t ttlSeconds = 300;
  bool attemptHistory = false;
  std::string probes{};  // the route id digits the service asks to probe
};

// The answer of container "box-1" with `routes`.
inline std::string snapshot(const std::vector<Json>& routes, const SnapshotShape& shape = {}) {
  Json body{{"containerId", "box-1"},
            {"revision", shape.revision},
            {"validUntil", kSnapshotValidUntil},
            {"ttlSeconds", shape.ttlSeconds}};
  if (shape.attemptHistory) body["attemptHistory"] = true;
  body["routes"] = routes;
  if (!shape.probes.empty()) {
    Json ids = Json::array();
    for (char id : shape.probes) ids.push_back(hex24(id));
    body["probeRoutes"] = std::move(ids);
  }
  return body.dump();
}

// The tags of a connection in outbound order, each with the route id digit
// it carries.
using TagMap = std::vector<std::pair<std::string, char>>;

// Tags t1, t2, … carrying routes `ids`.
inline TagMap tagsFor(const std::string& ids) {
  TagMap tags;
  for (std::size_t i = 0; i < ids.size(); ++i) tags.emplace_back("t" + std::to_string(i + 1), ids[i]);
  return tags;
}

// What a connection says besides its tags.
struct ConnectionShape {
  std::string ticket = "ticket-1";
  std::optional<std::string> failureReceipt{};
  std::optional<std::int64_t> attemptIssuedAt{};
  std::optional<std::string> runtime{};  // the profile's runtime id
  std::int64_t expiresAt = kConnectionExpiresAt;
};

// A container connection whose profile has an outbound per tag and routes
// table `tags`, under route revision "a…".
inline std::string connection(const TagMap& tags, const ConnectionShape& shape = {}) {
  Json outbounds = Json::array();
  Json routes = Json::object();
  for (const auto& [tag, id] : tags) {
    outbounds.push_back(Json{{"tag", tag}});
    routes[tag] = Json{{"routeId", hex24(id)}};
  }
  Json meta{{"kaloRoutes", routes}, {"kaloRouteRevision", hex24('a')}};
  if (shape.runtime) meta["kaloRuntime"] = *shape.runtime;
  Json body{{"profile", {{"outbounds", outbounds}, {"meta", meta}}},
            {"ticket", shape.ticket},
            {"expiresAt", shape.expiresAt}};
  if (shape.failureReceipt) body["failureReceipt"] = *shape.failureReceipt;
  if (shape.attemptIssuedAt) body["attemptIssuedAt"] = *shape.attemptIssuedAt;
  return body.dump();
}

// A statistics frame of engine epoch "e1" under route revision `revision`:
// the bytes each tag has carried (tag, received, sent) and their totals.
inline Json trafficFrame(const std::string& revision,
                         const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& tags,
                         std::int64_t sampledMs) {
  Json rows = Json::array();
  std::int64_t rx = 0, tx = 0;
  for (const auto& [tag, received, sent] : tags) {
    rows.push_back(Json{{"tag", tag}, {"rxBytes", received}, {"txBytes", sent}});
    rx += received;
    tx += sent;
  }
  return Json{{"epoch", "e1"}, {"routeRevision", revision}, {"rxBytes", rx},
              {"txBytes", tx}, {"sampledMs", sampledMs},    {"routes", rows}};
}

}  // namespace kalo::app::testing
