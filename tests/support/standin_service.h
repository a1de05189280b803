#pragma once

#include "common/http/http_types.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <string>
#include <vector>

namespace kalo::testing_support {

// Runs the stand-in HTTPS service in a process of its own for one test and
// talks to it over its standard input and output.
class StandinService {
 public:
  struct Host {
    std::string name;                          // host name, also in its certificate
    std::string address;                       // loopback address to listen on
    std::vector<std::string> extraNames = {};  // further DNS names in its certificate
    bool untrusted = false;                    // its certificate comes from a CA that caFile() does not hold
  };

  explicit StandinService(std::vector<Host> hosts, int port = 0);
  ~StandinService();
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // Maps every host name on port 443 to its listener, and trusts the test CA.
  const http::TestRouting& routing() const { return routing_; }
  const std::string& caFile() const { return caFile_; }

  // Adds a rule (the fields of the service's rule object, listed in its
  // main.cpp); newer rules win.
  void rule(nlohmann::json rule);
  // Answers /v1/version on `host` ("*" for all) as a healthy API would.
  void healthy(const std::string& host = "*", int delayMs = 0);
  // Serves a quality node's survey object at /.well-known/kalo-quality-v1
  // on `host` ("*" for all): with its content length, or chunked without one.
  void surveyObject(const std::string& host = "*", bool chunked = false);
  // Every request received, in order; or those that reached `host`. A
  // record's "clientPort" tells which requests shared a connection.
  nlohmann::json requests();
  std::vector<nlohmann::json> requestsTo(const std::string& host);
  // Every TCP connection a listener accepted, in order, or those to `host`:
  // {"host", "clientPort", "encrypted" (the handshake ended), "received"
  // (any request byte came through it)}.
  nlohmann::json connections();
  std::vector<nlohmann::json> connectionsTo(const std::string& host);

  // Sign-in mode: the service itself answers the sign-in and account
  // endpoints, with state, where no rule matches (its main.cpp lists the
  // options and answers). Enabling again starts with fresh state.
  void enableSignIn(const nlohmann::json& options = nlohmann::json::object());
  // Challenges with their codes, the newest session's tokens, the last device
  // record, logout and refresh counts.
  nlohmann::json signInState();
  // The code of the newest challenge; empty, with a test failure, when none.
  std::string latestCode();
  // The newest session's access token is refused as expired; its refresh
  // token still works.
  void staleAccess();
  // Every code issued so far is expired.
  void expireChallenges();

 private:
  void start(std::vector<Host> hosts, int port);
  void release();  // ends the service and removes its folder
  nlohmann::json command(const nlohmann::json& command);
  std::string readLine();

  pid_t pid_ = -1;
  int toService_ = -1;
  int fromService_ = -1;
  std::string pending_;
  std::string dir_;
  std::string caFile_;
  http::TestRouting routing_;
};

}  // namespace kalo::testing_support
