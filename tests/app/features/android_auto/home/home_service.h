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

// Answers the Auto profile, the container snapshot and connect (ticket
// "ticket-home"), each ending at `expiry` (seconds since the epoch); keeps
// the attempt histories on the device (503) and takes failure reports.
inline void serveHome(testing_support::StandinService& service, std::int64_t expiry) {
  using Json = nlohmann::json;
  const Json profile{{"outbounds", Json::array({Json{{"tag", "t1"}}})},
                     {"meta",
                      {{"kaloRuntime", kHomeRuntime},
                       {"kaloRouteRevision", kHomeRevision},
                       {"kaloRoutes", {{"t1", {{"routeId", kHomeRouteId}, {"country", "DE"}, {"tech", "vless"}}}}}}}};
  service.rule({{"path", "/v1/subscription/auto"},
                {"headers", Json::array({Json::array({"subscription-userinfo", "expire=" + std::to_string(expiry)})})},
                {"body", profile.dump()}});
  service.rule({{"path", "/v1/subscription/auto/container"},
                {"body", Json{{"containerId", "box-home"},
                              {"revision", std::string(24, 'b')},
                              {"validUntil", 1'800'000'000},
                              {"ttlSeconds", 600},
                              {"attemptHistory", true},
                              {"routes", Json::array({Json{{"routeId", kHomeRouteId},
                                                           {"generation", std::string(24, 'e')},
                                                           {"technology", "vless"},
                                                           {"basis", "tested"},
                                                           {"country", "DE"}}})}}
                             .dump()}});
  service.rule({{"path", kConnectPath},
                {"body", Json{{"ticket", "ticket-home"},
                              {"profile", profile},
                              {"expiresAt", expiry},
                              {"failureReceipt", "receipt-home"},
                              {"attemptIssuedAt", 1'700'000'000}}
                             .dump()}});
  service.rule({{"path", "/v1/subscription/auto/container/attempt-history"}, {"status", 503}});
  service.rule({{"path", "/v1/app/vpn-failure"}, {"status", 204}});
}

}  // namespace kalo::app::testing
