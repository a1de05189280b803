// The stand-in service's sign-in mode, driven over real HTTPS the way the
// app's session code will drive it.
#include "common/http/curl_transfer.h"

#include "common/protocol/formats.h"
#include "tests/support/standin_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kalo::http {
namespace {

using nlohmann::json;
using testing_support::StandinService;

const std::string kHost = "api.test.invalid";
const Header kCapabilities{"X-KALO-Auto-Capabilities", "awg31-v1, ss-v1, route-info-v1, load-v1"};

json deviceRecord() {
  return {{"platform", "windows"},
          {"os_version", "Windows Windows 11 Pro"},
          {"device_model", "desk.example"},
          {"app_version", "1.2.0+45"},
          {"install_id", "0b6f3c52-4a53-4d3e-9a44-1f0e2b9f7c11"},
          {"name", "desk.example (Windows)"}};
}

// The JSON in the middle part of a three-part token.
json tokenPayload(const std::string& token) {
  const std::size_t first = token.find('.');
  std::string part = token.substr(first + 1, token.find('.', first + 1) - first - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  std::string out(part.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
  if (n < 0) return nullptr;
  out.resize(static_cast<std::size_t>(n));
  return json::parse(out.substr(0, out.find_last_not_of('\0') + 1), nullptr, false);
}

class StandinSignIn : public ::testing::Test {
 protected:
  struct Reply {
    long status = 0;
    json body;  // null when empty or not JSON
  };

  StandinSignIn() : service_({{kHost, "127.0.0.9"}}) { service_.enableSignIn(); }

  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             std::vector<Header> headers = {}) {
    Request request;
    request.method = method;
    request.url = "https://" + kHost + path;
    request.headers = std::move(headers);
    if (!body.is_null()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    Result result = perform(std::move(request), {}, &service_.routing());
    if (!std::holds_alternative<Response>(result)) {
      ADD_FAILURE() << path << ": " << std::get<Error>(result).message;
      return {};
    }
    const Response& r = std::get<Response>(result);
    return {r.status, r.body.empty() ? json(nullptr) : json::parse(r.body, nullptr, false)};
  }
  Reply withToken(const std::string& method, const std::string& path, const std::string& access) {
    return call(method, path, nullptr, {{"Authorization", "Bearer " + access}});
  }
  Reply verify(const std::string& word, const std::string& challenge, const std::string& code,
               std::vector<Header> headers = {kCapabilities}) {
    return call("POST", "/v1/auth/" + word + "/otp/verify",
                {{"challenge_id", challenge}, {"code", code}, {"device", deviceRecord()}}, std::move(headers));
  }
  // Requests a code for `login` and verifies it; the verify reply's body.
  json signIn(const std::string& word, const json& login) {
    Reply requested = call("POST", "/v1/auth/" + word + "/otp/request", login);
    EXPECT_EQ(requested.status, 200) << requested.body.dump();
    Reply verified = verify(word, requested.body.value("challenge_id", ""), service_.latestCode());
    EXPECT_EQ(verified.status, 200) << verified.body.dump();
    return verified.body;
  }
  static std::string detailCode(const Reply& r) {
    return r.body.is_object() && r.body.contains("detail") ? r.body["detail"].value("code", "") : "";
  }

  StandinService service_;
};

TEST_F(StandinSignIn, ASessionRunsFromCodeToLogout) {
  Reply requested = call("POST", "/v1/auth/tolva/otp/request", {{"email", "ann@example.org"}});
  ASSERT_EQ(requested.status, 200);
  EXPECT_EQ(requested.body["resend_after_seconds"], 60);
  EXPECT_EQ(requested.body["expires_in_seconds"], 600);
  EXPECT_EQ(requested.body["code_length"], 6);
  const std::string code = service_.latestCode();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;

  Reply verified = verify("tolva", requested.body["challenge_id"], code);
  ASSERT_EQ(verified.status, 200) << verified.body.dump();
  const json& account = verified.body["account"];
  EXPECT_EQ(account["email"], "ann@example.org");
  EXPECT_EQ(account["email_verified"], true);
  EXPECT_EQ(account["locale"], "en");
  EXPECT_EQ(account["has_telegram"], false);
  EXPECT_EQ(verified.body["expires_in"], 900);
  EXPECT_TRUE(verified.body["device"]["id"].is_number_integer());
  EXPECT_EQ(verified.body["device"]["platform"], "windows");
  EXPECT_EQ(verified.body["device"]["name"], "desk.example (Windows)");
  std::string access = verified.body["access_token"];
  std::string refresh = verified.body["refresh_token"];
  EXPECT_TRUE(protocol::isTokenForm(access)) << access;
  EXPECT_TRUE(protocol::isTokenForm(refresh)) << refresh;
  const json payload = tokenPayload(access);
  EXPECT_EQ(payload["sub"], std::to_string(account["id"].get<long long>())) << payload.dump();
  EXPECT_EQ(payload["device_id"], verified.body["device"]["id"]);
  EXPECT_TRUE(payload["device_generation"].is_number_integer());

  json state = service_.signInState();
  EXPECT_EQ(state["device"], deviceRecord());
  EXPECT_EQ(state["capabilities"], kCapabilities.value);
  EXPECT_EQ(state["accessToken"], access);

  Reply details = withToken("GET", "/v1/account", access);
  ASSERT_EQ(details.status, 200);
  EXPECT_EQ(details.body["id"], account["id"]);
  EXPECT_EQ(details.body["subscription"]["status"], "active");
  EXPECT_TRUE(details.body["subscription"].contains("expires_at"));

  service_.staleAccess();
  EXPECT_EQ(withToken("GET", "/v1/account", access).status, 401);

  Reply refreshed = call("POST", "/v1/auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(refreshed.status, 200);
  const std::string newAccess = refreshed.body["access_token"];
  const std::string newRefresh = refreshed.body["refresh_token"];
  EXPECT_NE(newAccess, access);
  EXPECT_NE(newRefresh, refresh);
  EXPECT_EQ(withToken("GET", "/v1/account", newAccess).status, 200);
  EXPECT_EQ(withToken("GET", "/v1/account", access).status, 401);  // rotated away
  Reply spent = call("POST", "/v1/auth/refresh", {{"refresh_token", refresh}});
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(detailCode(spent), "REFRESH_INVALID");

  EXPECT_EQ(withToken("POST", "/v1/auth/logout", newAccess).status, 204);
  EXPECT_EQ(withToken("GET", "/v1/account", newAccess).status, 401);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", {{"refresh_token", newRefresh}}).status, 401);
  state = service_.signInState();
  EXPECT_TRUE(state["logoutReceived"].get<bool>());
  EXPECT_EQ(state["refreshCount"], 1);
  EXPECT_EQ(state["refreshRefusedCount"], 2);
  EXPECT_TRUE(state["accessToken"].is_null());
}

TEST_F(StandinSignIn, RefusesCodesByTheirFault) {
  struct Case {
    std::string name;
    json options = json::object();  // of the sign-in mode
    bool expire = false;            // expire the challenges after the request
    std::string challenge = {};     // empty: the requested one
    bool wrongCode = false;
    bool withCapabilities = true;
    std::string code;
  };
  const std::vector<Case> cases = {
      {.name = "wrong code", .wrongCode = true, .code = "OTP_WRONG"},
      {.name = "unknown challenge", .challenge = "no-such-challenge", .code = "OTP_WRONG"},
      {.name = "expired by command", .expire = true, .code = "OTP_EXPIRED"},
      {.name = "expired by lifetime", .options = {{"challengeLifetimeSeconds", 0}}, .code = "OTP_EXPIRED"},
      {.name = "no capabilities header", .withCapabilities = false, .code = "CAPABILITIES_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.enableSignIn(c.options);
    Reply requested = call("POST", "/v1/auth/telegram/otp/request", {{"telegram_id", 42}});
    ASSERT_EQ(requested.status, 200);
    if (c.expire) service_.expireChallenges();
    std::string code = service_.latestCode();
    if (c.wrongCode) code = code == "000000" ? "000001" : "000000";
    Reply r = verify("telegram", c.challenge.empty() ? requested.body["challenge_id"].get<std::string>() : c.challenge,
                     code, c.withCapabilities ? std::vector<Header>{kCapabilities} : std::vector<Header>{});
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(detailCode(r), c.code) << r.body.dump();
    EXPECT_TRUE(r.body["detail"]["message"].is_string());
    EXPECT_EQ(service_.signInState()["sessions"], 0);
  }
}

TEST_F(StandinSignIn, AChallengeServesOneVerifyOfItsOwnMethod) {
  Reply requested = call("POST", "/v1/auth/tolva/otp/request", {{"email", "ann@example.org"}});
  const std::string challenge = requested.body["challenge_id"];
  const std::string code = service_.latestCode();
  EXPECT_EQ(detailCode(verify("telegram", challenge, code)), "OTP_WRONG");
  EXPECT_EQ(verify("tolva", challenge, code).status, 200);
  EXPECT_EQ(detailCode(verify("tolva", challenge, code)), "OTP_WRONG");  // used up
}

TEST_F(StandinSignIn, CodeLengthFollowsTheOptionForEmailOnly) {
  service_.enableSignIn({{"emailCodeLength", 4}});
  Reply email = call("POST", "/v1/auth/tolva/otp/request", {{"email", "ann@example.org"}});
  EXPECT_EQ(email.body["code_length"], 4);
  EXPECT_EQ(service_.latestCode().size(), 4u);
  Reply telegram = call("POST", "/v1/auth/telegram/otp/request", {{"username", "ann"}});
  EXPECT_EQ(telegram.body["code_length"], 6);
  EXPECT_EQ(service_.latestCode().size(), 6u);
}

TEST_F(StandinSignIn, TelegramLoginsOwnAccountsOfTheirOwn) {
  const json byId = signIn("telegram", {{"telegram_id", 42}});
  const json byName = signIn("telegram", {{"username", "ann"}});
  const json again = signIn("telegram", {{"telegram_id", 42}});
  EXPECT_TRUE(byId["account"]["email"].is_null());
  EXPECT_EQ(byId["account"]["email_verified"], false);
  EXPECT_EQ(byId["account"]["has_telegram"], true);
  EXPECT_NE(byId["account"]["id"], byName["account"]["id"]);
  EXPECT_EQ(byId["account"]["id"], again["account"]["id"]);
  EXPECT_EQ(byId["device"]["id"], again["device"]["id"]);  // the same install id
  EXPECT_NE(byId["access_token"], again["access_token"]);
  EXPECT_EQ(service_.signInState()["sessions"], 3);
}

TEST_F(StandinSignIn, RefusesMalformedRequests) {
  struct Case {
    std::string path;
    json body;
  };
  const std::vector<Case> cases = {
      {"/v1/auth/tolva/otp/request", "not json"},
      {"/v1/auth/tolva/otp/request", json::array()},
      {"/v1/auth/tolva/otp/request", {{"email", 7}}},
      {"/v1/auth/telegram/otp/request", {{"telegram_id", "42"}}},
      {"/v1/auth/telegram/otp/request", {{"telegram_id", -1}}},
      {"/v1/auth/telegram/otp/request", json::object()},
      {"/v1/auth/telegram/otp/verify", {{"challenge_id", "x"}, {"code", "1"}}},
      {"/v1/auth/refresh", {{"refresh_token", nullptr}}},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", c.path, c.body, {kCapabilities});
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body.dump();
    EXPECT_EQ(detailCode(r), "INVALID_REQUEST") << c.path << " " << c.body.dump();
  }
  json device = deviceRecord();
  device.erase("install_id");
  Reply r = call("POST", "/v1/auth/telegram/otp/verify", {{"challenge_id", "x"}, {"code", "1"}, {"device", device}},
                 {kCapabilities});
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body["detail"]["message"].get<std::string>().find("install_id"), std::string::npos);
}

TEST_F(StandinSignIn, AccountNeedsTheCurrentAccessToken) {
  const json session = signIn("tolva", {{"email", "ann@example.org"}});
  const std::string access = session["access_token"];
  EXPECT_EQ(call("GET", "/v1/account").status, 401);
  EXPECT_EQ(withToken("GET", "/v1/account", access + "x").status, 401);
  EXPECT_EQ(call("GET", "/v1/account", nullptr, {{"Authorization", access}}).status, 401);  // no "Bearer "
  service_.staleAccess();
  Reply stale = withToken("GET", "/v1/account", access);
  EXPECT_EQ(detailCode(stale), "TOKEN_EXPIRED");
  // A stale access token still signs its session out.
  EXPECT_EQ(withToken("POST", "/v1/auth/logout", access).status, 204);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", {{"refresh_token", session["refresh_token"]}}).status, 401);
}

TEST_F(StandinSignIn, DeletingTheAccountEndsItsSessions) {
  const json first = signIn("tolva", {{"email", "ann@example.org"}});
  const json second = signIn("tolva", {{"email", "ann@example.org"}});
  EXPECT_EQ(withToken("DELETE", "/v1/account", first["access_token"]).status, 204);
  EXPECT_EQ(withToken("GET", "/v1/account", second["access_token"]).status, 401);
  EXPECT_EQ(call("POST", "/v1/auth/refresh", {{"refresh_token", second["refresh_token"]}}).status, 401);
  EXPECT_EQ(withToken("DELETE", "/v1/account", first["access_token"]).status, 401);
  const json fresh = signIn("tolva", {{"email", "ann@example.org"}});
  EXPECT_NE(fresh["account"]["id"], first["account"]["id"]);  // a new account
}

TEST_F(StandinSignIn, SubscriptionOptionShapesTheAccount) {
  service_.enableSignIn({{"subscription", nullptr}});
  const json session = signIn("tolva", {{"email", "ann@example.org"}});
  Reply details = withToken("GET", "/v1/account", session["access_token"]);
  ASSERT_EQ(details.status, 200);
  EXPECT_TRUE(details.body.contains("subscription"));
  EXPECT_TRUE(details.body["subscription"].is_null());
}

TEST_F(StandinSignIn, RulesStillWinAndTheModeIsOffUntilEnabled) {
  service_.rule({{"method", "POST"},
                 {"path", "/v1/auth/refresh"},
                 {"status", 401},
                 {"body", R"({"detail":{"code":"ACCOUNT_INACTIVE"}})"}});
  const json session = signIn("tolva", {{"email", "ann@example.org"}});
  Reply refused = call("POST", "/v1/auth/refresh", {{"refresh_token", session["refresh_token"]}});
  EXPECT_EQ(detailCode(refused), "ACCOUNT_INACTIVE");
  EXPECT_EQ(service_.signInState()["refreshCount"], 0);
  EXPECT_EQ(service_.requests().back()["path"], "/v1/auth/refresh");  // recorded as every request

  StandinService plain({StandinService::Host{"plain.test.invalid", "127.0.0.10"}});
  Request request;
  request.method = "POST";
  request.url = "https://plain.test.invalid/v1/auth/tolva/otp/request";
  request.body = R"({"email":"ann@example.org"})";
  Result result = perform(request, {}, &plain.routing());
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(std::get<Response>(result).status, 404);
}

}  // namespace
}  // namespace kalo::http

namespace kalo::http {
namespace {

class StandinDemo : public StandinSignIn {
 protected:
  StandinDemo() { service_.enableSignIn({{"fixedCodes", {{"demo@kalo.test", "424242"}}}, {"assistant", true}}); }
};

TEST_F(StandinDemo, TheDemoAccountHasAFixedCodeAndAnAssistantThatAlwaysGivesOneReply) {
  Reply requested = call("POST", "/v1/auth/tolva/otp/request", {{"email", "demo@kalo.test"}});
  ASSERT_EQ(requested.status, 200);
  EXPECT_EQ(service_.latestCode(), "424242");
  Reply verified = verify("tolva", requested.body["challenge_id"], "424242");
  ASSERT_EQ(verified.status, 200) << verified.body.dump();
  const std::string access = verified.body["access_token"];
  const std::vector<Header> auth{{"Authorization", "Bearer " + access}};

  Reply notices = withToken("GET", "/v1/notifications", access);
  EXPECT_EQ(notices.body, (json{{"items", json::array()}, {"cursor", 0}}));
  Reply saved = call("PUT", "/v1/notifications/prefs", {{"prefs", {{"update", false}}}}, auth);
  EXPECT_EQ(saved.body["prefs"]["update"], false);
  EXPECT_EQ(withToken("GET", "/v1/notifications/prefs", access).body["prefs"]["update"], false);

  Reply sent = call("POST", "/v1/chat/auto/message", {{"content", "hello"}, {"context", {{"screen", "home"}}}}, auth);
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  EXPECT_EQ(sent.body["user_message"]["content"], "hello");
  EXPECT_EQ(sent.body["assistant_message"]["role"], "assistant");
  EXPECT_EQ(withToken("GET", "/v1/chat/history", access).body["messages"].size(), 2u);
  EXPECT_EQ(call("POST", "/v1/chat/reset", nullptr, auth).status, 204);
  EXPECT_EQ(withToken("GET", "/v1/chat/history", access).body["messages"].size(), 0u);

  EXPECT_EQ(withToken("GET", "/v1/chat/history", "no.such.token").status, 401);
  EXPECT_TRUE(call("POST", "/v1/chat/auto/guest", {{"content", "hi"}}).body["reply"].is_string());
  EXPECT_EQ(call("GET", "/v1/chat/auto/photo").body["max_bytes"], 5242880);
}

}  // namespace
}  // namespace kalo::http
