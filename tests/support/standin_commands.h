#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kalo::testing_support {

// The stand-in service's commands, whatever carries them to it: its
// standard streams (StandinService) or its command port on loopback
// (StandinControl, for the tests under Wine).
class StandinCommands {
 public:
  virtual ~StandinCommands() = default;

  // Adds a rule (the fields of the service's rule object, listed in its
  // main.cpp); newer rules win.
  void rule(nlohmann::json rule);
  // Answers /v1/version on `host` ("*" for all) as a healthy API would.
  void healthy(const std::string& host = "*", int delayMs = 0);
  // Forgets every rule and every request and connection record (the sign-in
  // mode stays as it is).
  void clear();
  // Every request received, in order; or those that reached `host`. A
  // record's "clientPort" tells which requests shared a connection.
  nlohmann::json requests();
  std::vector<nlohmann::json> requestsTo(const std::string& host);
  // Every TCP connection a listener accepted, in order, or those to `host`:
  // {"host", "clientPort", "encrypted" (the handshake ended), "received"
  // (any request byte came through it)}.
  nlohmann::json connections();
  std::vector<nlohmann::json> connectionsTo(const std::string& host);
  // The records of the requests to `path` ("/v1/…"), in order.
  std::vector<nlohmann::json> requestsFor(const std::string& path);
  // A record's header, the name in any case (the first when repeated).
  static std::optional<std::string> headerOf(const nlohmann::json& record, const std::string& name);

 protected:
  // Sends one command and returns the service's answer; an answer without
  // "ok" is a test failure.
  nlohmann::json command(const nlohmann::json& command);
  // Sends one line (its "\n" included) and returns the answer line.
  virtual std::string exchange(const std::string& line) = 0;
};

}  // namespace kalo::testing_support
