#pragma once

#include "common/http/http_types.h"
#include "tests/support/standin_commands.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace kalo::testing_support {

// Runs the stand-in HTTPS service in a process of its own for one test and
// talks to it over its standard input and output.
class StandinService : public StandinCommands {
 public:
  struct Host {
    std::string name;                          // host name, also in its certificate
    std::string address;                       // loopback address to listen on
    std::vector<std::string> extraNames = {};  // further DNS names in its certificate
    bool untrusted = false;                    // its certificate comes from a CA that caFile() does not hold
  };

  explicit StandinService(std::vector<Host> hosts, int port = 0);
  ~StandinService() override;
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  // Maps every host name on port 443 to its listener, and trusts the test CA.
  const http::TestRouting& routing() const { return routing_; }
  const std::string& caFile() const { return caFile_; }

  // Serves a quality node's survey object at /.well-known/kalo-quality-v1
  // on `host` ("*" for all): with its content length, or chunked without one.
  void surveyObject(const std::string& host = "*", bool chunked = false);
  // A record's query parameter, percent-decoded (the first when repeated;
  // "+" stays as it is, as the service reads it).
  static std::optional<std::string> queryOf(const nlohmann::json& record, const std::string& name);

  // Load learning's two endpoints. Their rules take the fields of any rule
  // ("status", "headers", "delayMs", "times", "drop", …); a "body" that is
  // not text goes as its JSON text, and "headers" may be an object
  // ({{"Retry-After", "600"}}) as well as a list of [NAME, VALUE] pairs.
  static constexpr char kLoadHintsPath[] = "/v1/auto/quality/load/hints";
  static constexpr char kLoadUploadPath[] = "/v1/auto/quality/load";
  // Answers GET /v1/auto/quality/load/hints, with a non-empty `direction`
  // only the requests whose query says direction=<it>. No rule: 404.
  void loadHints(nlohmann::json answer, const std::string& direction = "");
  // Answers POST /v1/auto/quality/load. Besides a fixed "body", "acknowledge"
  // may be "all", "none" or a count N: the answer acknowledges the "id"s of
  // the first N events of the request, {"acknowledged": […]}. Without any
  // rule the service answers 200 acknowledging every event.
  void loadUpload(nlohmann::json answer);
  // The requests to each: records with "query", "headers" and "body" (the
  // raw text; parse it with nlohmann::ordered_json to see its key order).
  std::vector<nlohmann::json> loadHintRequests() { return requestsFor(kLoadHintsPath); }
  std::vector<nlohmann::json> loadUploads() { return requestsFor(kLoadUploadPath); }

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
  // An unread support staff message for the newest session's account.
  nlohmann::json staffReply(const std::string& content);

 private:
  void start(std::vector<Host> hosts, int port);
  void release();  // ends the service and removes its folder
  std::string exchange(const std::string& line) override;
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
