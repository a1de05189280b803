// The engine's HTTPS through WinHTTP, under Wine, against the Linux stand-in
// service started beside the test (scripts/test-windows.sh).
#include "common/http/transfer.h"
#include "engine/api_origins.h"
#include "engine/profile_fetch.h"
#include "tests/support/case_name.h"
#include "tests/support/standin_control_win.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace kalo::http {
namespace {

using namespace std::chrono_literals;
using testing_support::StandinControl;
using Json = nlohmann::json;

// The hosts the script starts the stand-in with: the API host, a front host
// whose certificate names its origin and one whose certificate does not.
const engine::ApiHosts kHosts{
    "api.kalo.test", {"front-a.kalo.test", "front-b.kalo.test"}, {"origin-a.kalo.test", "origin-b.kalo.test"}};

// Wine 8.0's WinHTTP writes the request after the sending-request
// notification returns even when the request handle was closed in it, so
// the refused host does receive the request there; Windows ends the send.
const char* const kWineSendsAfterClose =
    "Wine's WinHTTP sends the request even though the request handle was closed in the sending-request "
    "notification: the refusal and its result are checked, the absence of request bytes is not";

class WinHttpFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (StandinControl::unavailable().empty()) service_ = std::make_unique<StandinControl>();
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << StandinControl::unavailable();
    service_->clear();
  }

  static Request get(const std::string& path, const std::string& host = kHosts.apiHost) {
    Request r;
    r.url = "https://" + host + path;
    return r;
  }
  static Result run(Request request, const std::function<bool()>& stop = nullptr) {
    return perform(std::move(request), stop, &service_->routing());
  }
  static std::string describe(const Result& result) {
    if (const auto* e = std::get_if<Error>(&result)) return "error " + std::to_string(int(e->kind)) + ": " + e->message;
    return "status " + std::to_string(std::get<Response>(result).status);
  }

  static inline std::unique_ptr<StandinControl> service_;
};

TEST_F(WinHttpFetch, APlainGetBringsStatusHeadersAndBody) {
  service_->rule({{"path", "/v1/thing"},
                  {"status", 201},
                  {"headers", Json::array({Json::array({"X-One", "first"}), Json::array({"X-Two", "second"})})},
                  {"body", "hello body"}});
  Request request = get("/v1/thing?a=1");
  request.headers = {{"Authorization", "Bearer abc"}, {"X-KALO-Auto-Capabilities", "route-info-v1"}};
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  const auto& response = std::get<Response>(result);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello body");
  EXPECT_EQ(response.header("x-one"), "first");
  EXPECT_EQ(response.header("X-Two"), "second");

  auto requests = service_->requestsTo(kHosts.apiHost);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/thing");
  EXPECT_EQ(StandinControl::headerOf(requests[0], "Host"), kHosts.apiHost);
  EXPECT_EQ(StandinControl::headerOf(requests[0], "Authorization"), "Bearer abc");
  EXPECT_EQ(StandinControl::headerOf(requests[0], "X-KALO-Auto-Capabilities"), "route-info-v1");
  // No agent name of the system's own.
  EXPECT_EQ(StandinControl::headerOf(requests[0], "User-Agent"), std::nullopt);
}

TEST_F(WinHttpFetch, APostSendsItsBody) {
  service_->rule({{"path", "/v1/post"}, {"method", "POST"}, {"body", "ok"}});
  Request request = get("/v1/post");
  request.method = "POST";
  request.body = std::string(100'000, 'b');  // several pieces
  request.headers = {{"Content-Type", "application/json"}};
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  auto requests = service_->requestsTo(kHosts.apiHost);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], request.body);
  EXPECT_EQ(StandinControl::headerOf(requests[0], "Content-Type"), "application/json");
}

TEST_F(WinHttpFetch, ARedirectIsNotFollowed) {
  service_->rule({{"path", "/v1/old"},
                  {"status", 302},
                  {"headers", Json::array({Json::array({"Location", "https://api.kalo.test/v1/new"})})}});
  service_->rule({{"path", "/v1/new"}, {"body", "moved here"}});
  Result result = run(get("/v1/old"));
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  EXPECT_EQ(std::get<Response>(result).status, 302);
  EXPECT_EQ(std::get<Response>(result).header("Location"), "https://api.kalo.test/v1/new");
  auto requests = service_->requestsTo(kHosts.apiHost);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/old");
}

TEST_F(WinHttpFetch, RefusesWhatOnlyTheCurlBackendTakes) {
  service_->rule({{"path", "/v1/thing"}, {"body", "x"}});
  const struct {
    const char* name;
    std::function<void(Request&)> set;
  } cases[] = {
      {"HEAD", [](Request& r) { r.method = "HEAD"; }},
      {"redirects", [](Request& r) { r.maxRedirects = 5; }},
      {"body sink", [](Request& r) { r.bodySink = [](std::string_view) { return true; }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get("/v1/thing");
    c.set(request);
    Result result = run(request);
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
    EXPECT_EQ(std::get<Error>(result).kind, Error::Kind::Setup);
    EXPECT_TRUE(std::get<Error>(result).nothingSent);
  }
  EXPECT_TRUE(service_->requestsTo(kHosts.apiHost).empty());
}

struct BoundCase {
  std::string name;
  std::size_t bodyBytes;
  bool chunked;
  Request::Overflow overflow;
  bool fails;             // BodyTooLarge
  std::size_t keptBytes;  // of a response
  bool truncated;
  friend void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
};

class WinHttpBodyBound : public WinHttpFetch, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(WinHttpBodyBound, KeepsTheBound) {
  const BoundCase& c = GetParam();
  service_->rule({{"path", "/v1/body"}, {"body", std::string(c.bodyBytes, 'x')}, {"chunked", c.chunked}});
  Request request = get("/v1/body");
  request.maxBodyBytes = 40'000;
  request.overflow = c.overflow;
  Result result = run(request);
  if (c.fails) {
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
    EXPECT_EQ(std::get<Error>(result).kind, Error::Kind::BodyTooLarge);
    EXPECT_EQ(std::get<Error>(result).status, 200);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  EXPECT_EQ(std::get<Response>(result).body.size(), c.keptBytes);
  EXPECT_EQ(std::get<Response>(result).truncated, c.truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinHttpBodyBound,
    ::testing::Values(BoundCase{"ExactlyTheBound", 40'000, false, Request::Overflow::Fail, false, 40'000, false},
                      BoundCase{"OneByteOverWithLength", 40'001, false, Request::Overflow::Fail, true, 0, false},
                      BoundCase{"OverWhenChunked", 100'000, true, Request::Overflow::Fail, true, 0, false},
                      BoundCase{"ChunkedWithinTheBound", 39'000, true, Request::Overflow::Fail, false, 39'000, false},
                      BoundCase{"TruncatedKeepsTheFirstBytes", 100'000, false, Request::Overflow::Truncate, false,
                                40'000, true}),
    testing_support::CaseName());

struct LimitCase {
  std::string name;
  Json rule;
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds receiveTimeout;
  Error::Detail detail;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class WinHttpTimeLimit : public WinHttpFetch, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(WinHttpTimeLimit, EndsTheTransferInTime) {
  const LimitCase& c = GetParam();
  Json rule = c.rule;
  rule["path"] = "/v1/slow";
  service_->rule(rule);
  Request request = get("/v1/slow");
  request.timeout = c.timeout;
  request.receiveTimeout = c.receiveTimeout;
  const auto begun = std::chrono::steady_clock::now();
  Result result = run(request);
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
  const auto& error = std::get<Error>(result);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, c.detail);
  EXPECT_FALSE(error.nothingSent);
  // The stand-in answers after 4 s; the limit ends it well before.
  EXPECT_LT(took, 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinHttpTimeLimit,
    ::testing::Values(
        LimitCase{"WholeTransfer", {{"delayMs", 4000}, {"body", "late"}}, 600ms, 0ms, Error::Detail::TransferTimeout},
        LimitCase{"ReceiveStall",
                  {{"bodyDelayMs", 4000}, {"bodyDelayAt", 3}, {"body", "abcdef"}},
                  10'000ms,
                  600ms,
                  Error::Detail::ReceiveTimeout}),
    testing_support::CaseName());

TEST_F(WinHttpFetch, StopEndsATransferAsCancelled) {
  service_->rule({{"path", "/v1/slow"}, {"delayMs", 4000}, {"body", "late"}});
  const auto begun = std::chrono::steady_clock::now();
  Result result = run(get("/v1/slow"), [&] { return std::chrono::steady_clock::now() - begun > 300ms; });
  ASSERT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
  EXPECT_EQ(std::get<Error>(result).kind, Error::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

TEST_F(WinHttpFetch, AFrontHostWithoutItsOriginGetsNoRequestByte) {
  service_->healthy(kHosts.frontHosts[1]);
  engine::OriginTransport transport(kHosts, &service_->routing());
  Request request = get("/v1/version", kHosts.frontHosts[1]);
  request.checkPeer = [&](const PeerCertificate& peer) { return transport.verifyOrigin(peer); };
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result)) << describe(result);
  EXPECT_EQ(std::get<Error>(result).kind, Error::Kind::PeerRejected);
  EXPECT_TRUE(std::get<Error>(result).nothingSent);

  auto connections = service_->connectionsTo(kHosts.frontHosts[1]);
  ASSERT_FALSE(connections.empty());
  for (const auto& c : connections) EXPECT_TRUE(c["encrypted"]) << c.dump();  // the check ran after the handshake
  if (testing_support::underWine()) GTEST_SKIP() << kWineSendsAfterClose;
  for (const auto& c : connections) EXPECT_FALSE(c["received"]) << c.dump();
  EXPECT_TRUE(service_->requestsTo(kHosts.frontHosts[1]).empty());
}

TEST_F(WinHttpFetch, AFrontHostNamingItsOriginIsReached) {
  service_->healthy(kHosts.frontHosts[0]);
  engine::OriginTransport transport(kHosts, &service_->routing());
  Request request = get("/v1/version", kHosts.frontHosts[0]);
  std::vector<std::string> seen;
  request.checkPeer = [&](const PeerCertificate& peer) {
    seen = peer.dnsNames;
    EXPECT_TRUE(peer.chainVerified);
    EXPECT_FALSE(peer.leafDer.empty());
    return transport.verifyOrigin(peer);
  };
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << describe(result);
  EXPECT_EQ(std::get<Response>(result).status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{kHosts.frontHosts[0], kHosts.frontOrigins[0]}));
}

// Two more hosts of the script's stand-in, which runs at OpenSSL's security
// level 0 so that it can offer TLS 1.1: one offers TLS 1.1 alone, the other
// TLS 1.1 or later.
const char* const kTls11Host = "tls11.kalo.test";
const char* const kTls11OrLaterHost = "tls11up.kalo.test";

// A host offering nothing newer than TLS 1.1 fails the handshake, before any
// request byte; the same service allowing TLS 1.2 is reached, so the refusal
// is the version's. The minimum is the secure protocols the transfer sets
// on its WinHTTP session; Wine hands them to its own TLS library.
TEST_F(WinHttpFetch, AHostOfferingOnlyTls11IsRefused) {
  const auto routed = [](const std::string& host) {
    for (const std::string& entry : service_->routing().connectTo) {
      if (entry.rfind(host + ":443:", 0) == 0) return true;
    }
    return false;
  };
  if (!routed(kTls11Host) || !routed(kTls11OrLaterHost)) {
    GTEST_SKIP() << "the stand-in has no hosts offering TLS 1.1 (scripts/test-windows.sh starts them)";
  }
  service_->rule({{"path", "/v1/version"}, {"body", "{}"}});
  Result refused = run(get("/v1/version", kTls11Host));
  ASSERT_TRUE(std::holds_alternative<Error>(refused)) << describe(refused);
  EXPECT_EQ(std::get<Error>(refused).kind, Error::Kind::Transport);
  EXPECT_EQ(std::get<Error>(refused).detail, Error::Detail::TlsFailed) << describe(refused);
  EXPECT_TRUE(std::get<Error>(refused).nothingSent);
  EXPECT_TRUE(service_->requestsTo(kTls11Host).empty());

  Result taken = run(get("/v1/version", kTls11OrLaterHost));
  ASSERT_TRUE(std::holds_alternative<Response>(taken)) << describe(taken);
  EXPECT_EQ(std::get<Response>(taken).status, 200);
}

// The engine's profile fetch end to end: host selection over the three hosts
// and the profile request, all through WinHTTP.
class WinHttpProfileFetch : public WinHttpFetch {
 protected:
  engine::FetchResult fetch() {
    protocol::ProfileRequest request;
    request.token = "header.payload.signature";
    engine::ProfileClient client(engine::OriginTransport(kHosts, &service_->routing()));
    return client.fetch(*root_, request);
  }
  void serveProfile(const std::string& host) {
    service_->rule({{"host", host},
                    {"path", "/v1/subscription/auto"},
                    {"headers", Json::array({Json::array({"Subscription-Userinfo", "expire=1999999999"})})},
                    {"body", R"({"outbounds":[{"tag":"r1","protocol":"vless"}],"routing":{"rules":[]},)"
                             R"("inbounds":[],"dns":{"servers":["1.1.1.1"]}})"}});
  }
  std::shared_ptr<engine::Context> root_ = engine::Context::root(engine::Clock::system());
};

TEST_F(WinHttpProfileFetch, TheProfileComesFromTheApiHost) {
  service_->healthy(kHosts.apiHost);
  serveProfile(kHosts.apiHost);
  engine::FetchResult result = fetch();
  ASSERT_TRUE(std::holds_alternative<engine::FetchedProfile>(result)) << std::get<engine::FetchFailure>(result).message;
  EXPECT_EQ(std::get<engine::FetchedProfile>(result).expiry, engine::WallTime(std::chrono::seconds(1999999999)));
  auto requests = service_->requestsTo(kHosts.apiHost);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], "/v1/subscription/auto");
  EXPECT_EQ(StandinControl::headerOf(requests[1], "Authorization"), "Bearer header.payload.signature");
}

TEST_F(WinHttpProfileFetch, OnlyTheFrontHostWithoutItsOriginIsHealthyAndItHearsNothing) {
  service_->rule({{"host", kHosts.apiHost}, {"path", "/v1/version"}, {"status", 503}});
  service_->rule({{"host", kHosts.frontHosts[0]}, {"path", "/v1/version"}, {"status", 503}});
  service_->healthy(kHosts.frontHosts[1]);
  serveProfile(kHosts.frontHosts[1]);
  engine::FetchResult result = fetch();
  ASSERT_TRUE(std::holds_alternative<engine::FetchFailure>(result));
  EXPECT_EQ(std::get<engine::FetchFailure>(result).message, "service unavailable");
  if (testing_support::underWine()) GTEST_SKIP() << kWineSendsAfterClose;
  auto connections = service_->connectionsTo(kHosts.frontHosts[1]);
  ASSERT_FALSE(connections.empty());
  for (const auto& c : connections) EXPECT_FALSE(c["received"]) << c.dump();
  EXPECT_TRUE(service_->requestsTo(kHosts.frontHosts[1]).empty());
}

}  // namespace
}  // namespace kalo::http
