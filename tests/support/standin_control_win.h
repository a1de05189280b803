#pragma once

#include "common/http/http_types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kalo::testing_support {

// The Linux stand-in service as a Windows test under Wine reaches it: the
// service is started beside the test (scripts/test-windows.sh) and told
// what to do over its command port on loopback. The environment names it:
// KALO_STANDIN_CONTROL (the command port), KALO_STANDIN_ROUTES (the
// listeners, "host:443:address:port" separated by ";") and KALO_STANDIN_CA
// (its test CA as a Windows path), which connect() trusts in the prefix's
// root store.
class StandinControl {
 public:
  // Empty when the environment names no service, else why it cannot be used.
  static std::string unavailable();

  StandinControl();
  ~StandinControl();
  StandinControl(const StandinControl&) = delete;
  StandinControl& operator=(const StandinControl&) = delete;

  const http::TestRouting& routing() const { return routing_; }

  void rule(nlohmann::json rule);
  void healthy(const std::string& host);
  void clear();
  std::vector<nlohmann::json> requestsTo(const std::string& host);
  std::vector<nlohmann::json> connectionsTo(const std::string& host);
  static std::string headerOf(const nlohmann::json& record, const std::string& name);

 private:
  nlohmann::json command(const nlohmann::json& command);

  std::uintptr_t socket_;
  std::string pending_;
  http::TestRouting routing_;
};

}  // namespace kalo::testing_support
