#include "common/http/curl_transfer.h"

#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace kalo::http {
namespace {

using namespace std::chrono_literals;
using testing_support::StandinService;

const std::string kHost = "service.test.invalid";

class HttpLayer : public ::testing::Test {
 protected:
  HttpLayer() : service_({{kHost, "127.0.0.5", {"alias.test.invalid"}}}) {}

  Result get(Request request, const std::function<bool()>& stop = {}) {
    if (request.url.empty()) request.url = "https://" + kHost + "/thing";
    return perform(std::move(request), stop, &service_.routing());
  }
  static Error::Kind kindOf(const Result& r) {
    return std::holds_alternative<Error>(r) ? std::get<Error>(r).kind : Error::Kind::Setup;
  }

  StandinService service_;
};

TEST_F(HttpLayer, ReadsStatusHeadersAndBody) {
  service_.rule({{"path", "/thing"},
                 {"status", 201},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"X-Twice", "first"}),
                                                    nlohmann::json::array({"x-twice", "second"})})},
                 {"body", "hello"}});
  Result result = get({});
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("x-TWICE"), "first");
  EXPECT_FALSE(r.truncated);
}

TEST_F(HttpLayer, IgnoresProxyVariables) {
  service_.rule({{"path", "/thing"}, {"body", "direct"}});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  Result result = get({});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "direct");
}

TEST_F(HttpLayer, RefusesACertificateOutsideTheTrustedRoots) {
  service_.rule({{"path", "/thing"}});
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting noCa{service_.routing().connectTo, ""};
  Result result = perform(request, {}, &noCa);
  EXPECT_EQ(kindOf(result), Error::Kind::Transport);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, ShowsThePeerCertificateBeforeSendingAndStopsWhenRefused) {
  service_.rule({{"path", "/thing"}});
  PeerCertificate seen;
  Request request;
  request.checkPeer = [&](const PeerCertificate& peer) {
    seen = peer;
    return false;
  };
  EXPECT_EQ(kindOf(get(request)), Error::Kind::PeerRejected);
  EXPECT_EQ(seen.serverName, kHost);
  EXPECT_TRUE(seen.chainVerified);
  EXPECT_TRUE(seen.hasPeerCertificate);
  EXPECT_EQ(seen.dnsNames, (std::vector<std::string>{kHost, "alias.test.invalid"}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, TimesOut) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.timeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(get(request)), Error::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

TEST_F(HttpLayer, StopsWhenAsked) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  auto begun = std::chrono::steady_clock::now();
  auto stop = [&] { return std::chrono::steady_clock::now() - begun > 200ms; };
  EXPECT_EQ(kindOf(get({}, stop)), Error::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

TEST_F(HttpLayer, KeepsTheFirstBytesOfALongBodyWhenAskedTo) {
  service_.rule({{"path", "/thing"}, {"extraBodyBytes", 20000}});
  Request request;
  request.maxBodyBytes = 16384;
  request.overflow = Request::Overflow::Truncate;
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body.size(), 16384u);
  EXPECT_TRUE(std::get<Response>(result).truncated);

  request.overflow = Request::Overflow::Fail;
  EXPECT_EQ(kindOf(get(request)), Error::Kind::BodyTooLarge);
}

TEST_F(HttpLayer, ReportsADroppedConnection) {
  service_.rule({{"path", "/thing"}, {"drop", true}});
  EXPECT_EQ(kindOf(get({})), Error::Kind::Transport);
}

TEST_F(HttpLayer, SendsOnlyHttps) {
  Request request;
  request.url = "http://" + kHost + "/thing";
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_NE(std::get<Error>(result).message.find("not supported"), std::string::npos)
      << std::get<Error>(result).message;
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kalo::http
