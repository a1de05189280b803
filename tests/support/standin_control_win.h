#pragma once

#include "common/http/http_types.h"
#include "tests/support/standin_commands.h"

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
class StandinControl : public StandinCommands {
 public:
  // Empty when the environment names no service, else why it cannot be used.
  static std::string unavailable();

  StandinControl();
  ~StandinControl() override;
  StandinControl(const StandinControl&) = delete;
  StandinControl& operator=(const StandinControl&) = delete;

  const http::TestRouting& routing() const { return routing_; }

 private:
  std::string exchange(const std::string& line) override;

  std::uintptr_t socket_;
  std::string pending_;
  http::TestRouting routing_;
};

}  // namespace kalo::testing_support
