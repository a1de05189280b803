#pragma once

#include "common/http/http_types.h"
#include "engine/context.h"

#include <array>
#include <string>
#include <variant>

namespace kalo::engine {

// The service's hosts: the API host and two front hosts, each front host with
// the origin name its certificate must list. Built-in settings.
struct ApiHosts {
  std::string apiHost;
  std::array<std::string, 2> frontHosts;
  std::array<std::string, 2> frontOrigins;

  static ApiHosts builtIn();
};

inline constexpr std::chrono::milliseconds kProbeStagger{200};
inline constexpr std::chrono::seconds kSelectionLimit{8};
inline constexpr std::size_t kVersionBodyLimit = 16384;

// Sends requests addressed to the API host to the first healthy host among
// the API host and the front hosts, chosen afresh for every request.
class OriginTransport {
 public:
  // `routing` is for tests only and may be null.
  OriginTransport(ApiHosts hosts, const http::TestRouting* routing = nullptr);

  // Only "https://<API host>/..." without port or user information is
  // accepted. The request is sent to the chosen host under `ctx`.
  http::Result roundTrip(Context& ctx, http::Request request) const;

  // The winner of the health race, or why there is none.
  struct Selection {
    std::string host;   // empty when no host was chosen
    std::string error;  // why not
  };
  Selection selectHost(Context& ctx) const;
  bool healthy(Context& ctx, const std::string& host) const;
  // The check every TLS connection passes: a front host must present a
  // verified certificate that names its origin.
  bool verifyOrigin(const http::PeerCertificate& peer) const;

  const std::string& apiHost() const { return hosts_.apiHost; }

 private:
  http::Result send(Context& ctx, http::Request request) const;

  ApiHosts hosts_;
  const http::TestRouting* routing_;
};

}  // namespace kalo::engine
