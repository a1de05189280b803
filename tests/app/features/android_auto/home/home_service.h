#pragma once

// The stand-in service as a signed-in home sees it in the whole-program
// tests: an Auto profile and a route container of one route, tag "t1" (DE,
// VLESS), both ending at a given time, and the engine's traffic frames over
// that route.
#include "tests/support/standin_service.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kalo::app::testing {

inline const std::string kHomeRevision(24, 'c');
inline const std::string kHomeRouteId(24, '1');
inline const std::string kHomeRuntime(24, 'a');
inline constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";

// One frame of the engine as the broker writes it.
inline std::string frameLine(const nlohmann::json& value) { return value.dump() + "\n"; }

// A traffic frame of engine epoch `epoch` in which tag "t1" has carried
// `bytes` down.
inline nlohmann::json homeTrafficFrame(const std::string& epoch, std::int64_t bytes) {
  using Json = nlohmann::json;
  const Json stats{
      {"epoch", epoch},
      {"routeRevision", kHomeRevision},
      {"rxBytes", bytes},
      {"txBytes", bytes / 8},
      {"sampledMs", 1'700'000'000'000},
      {"routes", Json::array({Json{{"tag", "t1"}, {"tech", "vless"}, {"rxBytes", bytes}, {"txBytes", bytes / 8}}})}};
  return Json{{"state", "traffic"}, {"stats", stats}};
}

// A profile of one outbound, `tag`, that is route `routeId` (DE, VLESS) of
// the home's route revision.
inline nlohmann::json homeProfile(const std::string& tag, const std::string& routeId) {
  using Json = nlohmann::json;
  return Json{{"outbounds", Json::array({Json{{"tag", tag}}})},
              {"meta",
               {{"kaloRuntime", kHomeRuntime},
                {"kaloRouteRevision", kHomeRevision},
                {"kaloRoutes", {{tag, {{"routeId", routeId}, {"country", "DE"}, {"tech", "vless"}}}}}}}};
}

// A tested route `routeId` (DE, VLESS) of a container snapshot.
inline nlohmann::json homeRoute(const std::string& routeId) {
  using Json = nlohmann::json;
  return Json{{"routeId", routeId},
              {"generation", std::string(24, 'e')},
              {"technology", "vless"},
              {"basis", "tested"},
              {"country", "DE"}};
}

// The home's container snapshot ("box-home", ten minutes to live) of these
// routes.
inline nlohmann::json homeSnapshot(nlohmann::json routes) {
  using Json = nlohmann::json;
  return Json{{"containerId", "box-home"}, {"revision", std::string(24, 'b')}, {"validUntil", 1'800'000'000},
              {"ttlSeconds", 600},         {"attemptHistory", true},           {"routes", std::move(routes)}};
}

// The connect answer that hands over `profile` with `ticket`, ending at
// `expiry`.
inline nlohmann::json connectAnswer(const nlohmann::json& profile, std::int64_t expiry,
                                    const std::string& ticket = "ticket-home") {
  using Json = nlohmann::json;
  return Json{{"ticket", ticket},
              {"profile", profile},
              {"expiresAt", expiry},
              {"failureReceipt", "receipt-home"},
              {"attemptIssuedAt", 1'700'000'000}};
}

// Answers the Auto profile, the container snapshot and connect (ticket
// "ticket-home"), each ending at `expiry` (seconds since the epoch); keeps
// the attempt histories on the device (503) and takes failure reports.
inline void serveHome(testing_support::StandinService& service, std::int64_t expiry) {
  using Json = nlohmann::json;
  const Json profile = homeProfile("t1", kHomeRouteId);
  service.rule({{"path", "/v1/subscription/auto"},
                {"headers", Json::array({Json::array({"subscription-userinfo", "expire=" + std::to_string(expiry)})})},
                {"body", profile.dump()}});
  service.rule({{"path", "/v1/subscription/auto/container"},
                {"body", homeSnapshot(Json::array({homeRoute(kHomeRouteId)})).dump()}});
  service.rule({{"path", kConnectPath}, {"body", connectAnswer(profile, expiry).dump()}});
  service.rule({{"path", "/v1/subscription/auto/container/attempt-history"}, {"status", 503}});
  service.rule({{"path", "/v1/app/vpn-failure"}, {"status", 204}});
}

}  // namespace kalo::app::testing
