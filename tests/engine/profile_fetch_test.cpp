#include "engine/profile_fetch.h"

#include "common/http/curl_transfer.h"
#include "common/service_hosts.h"
#include "tests/engine/fakes.h"
#include "tests/support/case_name.h"
#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kalo::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::StandinService;
using Json = nlohmann::json;

const char* const kProfile =
    R"({"outbounds":[{"tag":"r1","protocol":"vless"}],"routing":{"rules":[]},"inbounds":[],)"
    R"("dns":{"servers":["1.1.1.1"]},"meta":{"kaloRouteRevision":"89abcdef0123456789abcdef"}})";

protocol::ProfileRequest plainRequest() {
  protocol::ProfileRequest r;
  r.token = "header.payload.signature";
  return r;
}

class ProfileFetch : public ::testing::Test {
 protected:
  // The API host and both front hosts, each front host's certificate naming
  // the given extra names (its origin, by default).
  void start(std::vector<std::string> front1Names = {}, std::vector<std::string> front2Names = {},
             bool defaultOrigins = true) {
    if (defaultOrigins) {
      front1Names.push_back(hosts_.frontOrigins[0]);
      front2Names.push_back(hosts_.frontOrigins[1]);
    }
    service_ = std::make_unique<StandinService>(
        std::vector<StandinService::Host>{{hosts_.apiHost, "127.0.0.2"},
                                          {hosts_.frontHosts[0], "127.0.0.3", front1Names},
                                          {hosts_.frontHosts[1], "127.0.0.4", front2Names}});
  }

  void serveProfile(const std::string& host = "*", int status = 200, std::vector<Json> headers = {},
                    const std::string& body = kProfile) {
    service_->rule(
        {{"host", host}, {"path", "/v1/subscription/auto"}, {"status", status}, {"headers", headers}, {"body", body}});
    service_->rule({{"host", host},
                    {"path", "/v1/subscription/auto/container/profile"},
                    {"status", status},
                    {"headers", headers},
                    {"body", body}});
  }

  FetchResult fetch(const protocol::ProfileRequest& request, std::shared_ptr<Context> ctx = nullptr) {
    if (!ctx) ctx = root_;
    ProfileClient client(OriginTransport(hosts_, &service_->routing()));
    return client.fetch(*ctx, request);
  }

  static std::string failureOf(const FetchResult& result) {
    if (const auto* f = std::get_if<FetchFailure>(&result)) return f->message;
    return "(fetched)";
  }

  ApiHosts hosts_ = ApiHosts::builtIn();
  std::shared_ptr<Context> root_ = Context::root(Clock::system());
  std::unique_ptr<StandinService> service_;
};

TEST_F(ProfileFetch, ThePrimaryHostWinsAndTheFrontHostsAreNotContacted) {
  start();
  service_->healthy(hosts_.apiHost);
  serveProfile("*", 200, {Json::array({"Subscription-Userinfo", "upload=0; download=5; expire=1999999999"})});
  FetchResult result = fetch(plainRequest());
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(result)) << failureOf(result);
  const auto& profile = std::get<FetchedProfile>(result);
  EXPECT_NE(profile.configuration.find("\"name\":\"kalozuna0\""), std::string::npos);
  EXPECT_EQ(profile.expiry, WallTime(std::chrono::seconds(1999999999)));

  auto api = service_->requestsTo(hosts_.apiHost);
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0]["path"], "/v1/version");
  EXPECT_EQ(api[1]["path"], "/v1/subscription/auto");
  // A front host hears at most a health probe, when the primary took longer
  // than the stagger (a loaded machine); normally it hears nothing.
  for (const auto& front : {hosts_.frontHosts[0], hosts_.frontHosts[1]}) {
    for (const auto& r : service_->requestsTo(front)) EXPECT_EQ(r["path"], "/v1/version");
  }
}

TEST_F(ProfileFetch, ASlowPrimaryLosesToAFrontHostStartedLater) {
  start();
  service_->healthy(hosts_.apiHost, 1500);
  service_->healthy(hosts_.frontHosts[0]);
  serveProfile();
  auto begun = std::chrono::steady_clock::now();
  FetchResult result = fetch(plainRequest());
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(result)) << failureOf(result);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1400ms);
  auto front = service_->requestsTo(hosts_.frontHosts[0]);
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front[1]["path"], "/v1/subscription/auto");
  // The request names the chosen host.
  bool hostHeader = false;
  for (const auto& h : front[1]["headers"]) hostHeader |= h[0] == "Host" && h[1] == hosts_.frontHosts[0];
  EXPECT_TRUE(hostHeader);
}

struct MarkerCase {
  std::string name;
  std::function<std::vector<std::string>(const ApiHosts&)> front1Names;
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

using Names = std::vector<std::string>;

std::string asciiUpperCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class OriginMarker : public ProfileFetch, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(OriginMarker, AFrontHostWithoutItsOriginNeverReceivesARequestByte) {
  // front1 answers first but its certificate does not name its origin.
  start(GetParam().front1Names(hosts_), {}, false);
  service_->rule({{"host", hosts_.apiHost}, {"path", "/v1/version"}, {"status", 503}});
  service_->healthy(hosts_.frontHosts[0]);
  service_->healthy(hosts_.frontHosts[1]);
  serveProfile();
  // front2 has no origin name either: nobody is left.
  EXPECT_EQ(failureOf(fetch(plainRequest())), "service unavailable");
  EXPECT_TRUE(service_->requestsTo(hosts_.frontHosts[0]).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginMarker,
    ::testing::Values(MarkerCase{"OwnNameOnly", [](const ApiHosts&) { return Names{}; }},
                      MarkerCase{"AnotherOrigin", [](const ApiHosts& h) { return Names{h.frontOrigins[1]}; }},
                      MarkerCase{"OriginInOtherCase",
                                 [](const ApiHosts& h) { return Names{asciiUpperCase(h.frontOrigins[0])}; }}),
    testing_support::CaseName());

TEST_F(ProfileFetch, AFrontHostWithItsOriginIsChosen) {
  start({}, {}, true);
  service_->rule({{"host", hosts_.apiHost}, {"path", "/v1/version"}, {"status", 503}});
  service_->healthy(hosts_.frontHosts[1]);
  serveProfile();
  FetchResult result = fetch(plainRequest());
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(result)) << failureOf(result);
  EXPECT_EQ(service_->requestsTo(hosts_.frontHosts[1]).size(), 2u);
}

TEST_F(ProfileFetch, ARedirectIsNotFollowed) {
  start();
  service_->healthy(hosts_.apiHost);
  service_->rule(
      {{"host", hosts_.apiHost},
       {"path", "/v1/subscription/auto"},
       {"status", 302},
       {"headers",
        Json::array({Json::array({"Location", "https://" + hosts_.frontHosts[0] + "/v1/subscription/auto"})})}});
  serveProfile(hosts_.frontHosts[0]);
  EXPECT_EQ(failureOf(fetch(plainRequest())), "service unavailable");
  // The front host may have had its health probe (a slow run lets it go out
  // before the API host wins), but never the redirected request.
  for (const auto& r : service_->requestsTo(hosts_.frontHosts[0])) EXPECT_EQ(r["path"], "/v1/version");
}

TEST_F(ProfileFetch, ReadsABodyOfExactly8MiBAndRefusesOneByteMore) {
  start();
  service_->healthy();
  service_->rule({{"path", "/v1/subscription/auto"}, {"extraBodyBytes", 8388608}});
  // Read whole, then refused by the rewrite: the body is no profile.
  EXPECT_EQ(failureOf(fetch(plainRequest())), "invalid profile");
  service_->rule({{"path", "/v1/subscription/auto"}, {"extraBodyBytes", 8388609}});
  EXPECT_EQ(failureOf(fetch(plainRequest())), "invalid response");
  // Only a 200 needs its body: a long refusal is still a refusal.
  service_->rule({{"path", "/v1/subscription/auto"}, {"status", 401}, {"extraBodyBytes", 8388609}});
  FetchResult denied = fetch(plainRequest());
  EXPECT_EQ(failureOf(denied), "access denied");
}

struct StatusCase {
  std::string name;
  int status;
  bool ticket;
  std::string message;
  bool accessDenied;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class Statuses : public ProfileFetch, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Statuses, MapToTheirFailures) {
  start();
  service_->healthy();
  serveProfile("*", GetParam().status);
  protocol::ProfileRequest request = plainRequest();
  if (GetParam().ticket) request.containerTicket = "t.i.k";
  FetchResult result = fetch(request);
  ASSERT_TRUE(std::holds_alternative<FetchFailure>(result));
  EXPECT_EQ(std::get<FetchFailure>(result).message, GetParam().message);
  EXPECT_EQ(std::get<FetchFailure>(result).accessDenied, GetParam().accessDenied);
}

INSTANTIATE_TEST_SUITE_P(Cases, Statuses,
                         ::testing::Values(StatusCase{"Unauthorized", 401, false, "access denied", true},
                                           StatusCase{"Forbidden", 403, true, "access denied", true},
                                           StatusCase{"ConflictWithoutTicket", 409, false, "access denied", true},
                                           StatusCase{"ConflictWithTicket", 409, true, "route selection changed",
                                                      false},
                                           StatusCase{"Unavailable", 503, false, "service unavailable", false},
                                           StatusCase{"NotFound", 404, true, "service unavailable", false}),
                         testing_support::CaseName());

TEST_F(ProfileFetch, TakesTheExpiryFromTheFirstUserinfoHeader) {
  start();
  service_->healthy();
  serveProfile("*", 200,
               {Json::array({"Subscription-Userinfo", "expire=1800000000"}),
                Json::array({"Subscription-Userinfo", "expire=1900000000"})});
  FetchResult result = fetch(plainRequest());
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(result)) << failureOf(result);
  EXPECT_EQ(std::get<FetchedProfile>(result).expiry, WallTime(std::chrono::seconds(1800000000)));

  serveProfile();
  result = fetch(plainRequest());
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(result)) << failureOf(result);
  EXPECT_FALSE(std::get<FetchedProfile>(result).expiry.has_value());

  serveProfile("*", 200, {Json::array({"Subscription-Userinfo", "Expire=1800000000"})});
  EXPECT_EQ(failureOf(fetch(plainRequest())), "missing expiry");
}

struct HeaderCase {
  std::string name;
  bool ticket;
  bool adaptive;
  std::string method;
  std::string path;
  std::string capabilities;
  std::string preferredRoute;  // expected header, empty for none
  std::string contentType;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class RequestHeaders : public ProfileFetch, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(RequestHeaders, FollowTheKindOfRequest) {
  const HeaderCase& c = GetParam();
  start();
  service_->healthy(hosts_.apiHost);
  serveProfile();
  protocol::ProfileRequest request = plainRequest();
  request.adaptive = c.adaptive;
  if (c.ticket) request.containerTicket = "t.i.k";
  if (c.adaptive && !c.ticket) request.preferredRoute = "0123456789abcdef01234567";
  ASSERT_TRUE(std::holds_alternative<FetchedProfile>(fetch(request)));

  auto sent = service_->requestsTo(hosts_.apiHost).back();
  ASSERT_NE(sent["path"], "/v1/version");
  EXPECT_EQ(sent["method"], c.method);
  EXPECT_EQ(sent["path"], c.path);
  std::map<std::string, std::string> headers;
  for (const auto& h : sent["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Authorization"], "Bearer header.payload.signature");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["X-KALO-Auto-Capabilities"], c.capabilities);
  EXPECT_EQ(headers.count("X-KALO-Preferred-Route") ? headers["X-KALO-Preferred-Route"] : "", c.preferredRoute);
  EXPECT_EQ(headers.count("Content-Type") ? headers["Content-Type"] : "", c.contentType);
  EXPECT_EQ(sent["body"], c.ticket ? R"({"ticket":"t.i.k"})" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeaders,
    ::testing::Values(HeaderCase{"Plain", false, false, "GET", "/v1/subscription/auto", "route-info-v1", "", ""},
                      HeaderCase{"Adaptive", false, true, "GET", "/v1/subscription/auto",
                                 "awg31-v1, ss-v1, route-info-v1, load-v1", "0123456789abcdef01234567", ""},
                      HeaderCase{"Ticket", true, false, "POST", "/v1/subscription/auto/container/profile",
                                 "containers-v1, route-info-v1, ss-v1, sticky-auto-v1", "", "application/json"},
                      HeaderCase{"AdaptiveTicket", true, true, "POST", "/v1/subscription/auto/container/profile",
                                 "containers-v1, route-info-v1, ss-v1, sticky-auto-v1, awg31-v1, container-load-v1", "",
                                 "application/json"}),
    testing_support::CaseName());

TEST_F(ProfileFetch, FailsWhenNoHostIsHealthy) {
  start();
  service_->rule({{"path", "/v1/version"}, {"status", 500}});
  EXPECT_EQ(failureOf(fetch(plainRequest())), "service unavailable");
  // A version body without both strings is not healthy either.
  service_->rule({{"path", "/v1/version"}, {"body", R"({"api_version":"1","min_supported_app_version":""})"}});
  EXPECT_EQ(failureOf(fetch(plainRequest())), "service unavailable");
  EXPECT_TRUE(service_->requestsTo(hosts_.apiHost).size() >= 2u);
}

TEST_F(ProfileFetch, AVersionBodyMayCarryMoreAfterItsObject) {
  start();
  service_->rule({{"path", "/v1/version"},
                  {"body", R"({"api_version":"1","min_supported_app_version":"0.1"} trailing)"},
                  {"extraBodyBytes", 20000}});
  serveProfile();
  EXPECT_TRUE(std::holds_alternative<FetchedProfile>(fetch(plainRequest())));
}

TEST_F(ProfileFetch, GivesUpWhenItsContextEnds) {
  start();
  service_->healthy("*", 5000);
  auto ctx = root_->derive(Clock::system().now() + 300ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(fetch(plainRequest(), ctx)), "service unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
}

// The fetch's time limits on a clock that moves only when the test moves it.
// Transfers run in real time, but every limit and wait is read from the
// test's clock, so nothing here depends on how fast the machine is.
class FetchTimings : public ProfileFetch {
 protected:
  ~FetchTimings() override {
    if (fetching_.joinable()) fetching_.join();
  }

  void startFetch() {
    fetching_ = std::thread([this] {
      FetchResult result = fetch(plainRequest(), virtualRoot_);
      std::lock_guard lock(mutex_);
      outcome_ = failureOf(result);
    });
  }
  // The outcome once the fetch has returned (waiting up to 5 s of real
  // time), or nothing.
  std::optional<std::string> outcome(std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (outcome_) return outcome_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Waits (real time) until `host` has heard `count` requests.
  bool heard(const std::string& host, std::size_t count) {
    for (int i = 0; i < 2500; ++i) {
      if (service_->requestsTo(host).size() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Moves the clock to `at` after the fetch began.
  void moveTo(std::chrono::milliseconds at) {
    clock_.advance(at - std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - begun_));
  }

  testing::FakeClock clock_{WallTime(std::chrono::hours(480000))};
  const SteadyTime begun_ = clock_.steadyNow();
  std::shared_ptr<Context> virtualRoot_ = Context::root(clock_);
  std::thread fetching_;
  std::mutex mutex_;
  std::optional<std::string> outcome_;
};

TEST_F(FetchTimings, StartsEachFrontHost200msAfterThePreviousHost) {
  start();
  service_->rule({{"path", "/v1/version"}, {"status", 503}});
  service_->healthy(hosts_.frontHosts[1]);
  serveProfile();
  startFetch();
  ASSERT_TRUE(heard(hosts_.apiHost, 1));

  moveTo(199ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service_->requestsTo(hosts_.frontHosts[0]).empty());
  moveTo(200ms);
  ASSERT_TRUE(heard(hosts_.frontHosts[0], 1));

  moveTo(399ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(service_->requestsTo(hosts_.frontHosts[1]).empty());
  EXPECT_FALSE(outcome(0ms));
  moveTo(400ms);
  EXPECT_EQ(outcome(), "(fetched)");
  EXPECT_EQ(service_->requestsTo(hosts_.frontHosts[1]).size(), 2u);
}

TEST_F(FetchTimings, GivesUpTheHostSelectionAfter8Seconds) {
  start();
  service_->healthy("*", 60000);  // every host takes longer than any limit
  serveProfile();
  startFetch();
  ASSERT_TRUE(heard(hosts_.apiHost, 1));
  moveTo(200ms);
  ASSERT_TRUE(heard(hosts_.frontHosts[0], 1));
  moveTo(400ms);
  ASSERT_TRUE(heard(hosts_.frontHosts[1], 1));

  moveTo(7999ms);
  EXPECT_FALSE(outcome(50ms));
  moveTo(8000ms);
  EXPECT_EQ(outcome(), "service unavailable");
  for (const auto& host : {hosts_.apiHost, hosts_.frontHosts[0], hosts_.frontHosts[1]}) {
    EXPECT_EQ(service_->requestsTo(host).size(), 1u) << host;  // the probe alone
  }
}

TEST_F(FetchTimings, EndsTheWholeRequestAfter15SecondsFromTheStartOfTheSelection) {
  start();
  service_->rule({{"host", hosts_.apiHost}, {"path", "/v1/version"}, {"status", 503}});
  service_->healthy(hosts_.frontHosts[0]);
  service_->rule({{"path", "/v1/subscription/auto"}, {"body", kProfile}, {"delayMs", 60000}});
  startFetch();
  ASSERT_TRUE(heard(hosts_.apiHost, 1));
  moveTo(200ms);  // front host 1 wins and is sent the request
  ASSERT_TRUE(heard(hosts_.frontHosts[0], 2));

  moveTo(14999ms);
  EXPECT_FALSE(outcome(50ms));
  moveTo(15000ms);
  EXPECT_EQ(outcome(), "service unavailable");
}

TEST_F(ProfileFetch, RefusesRequestsBrokenOnTheWay) {
  start();
  protocol::ProfileRequest request = plainRequest();
  request.token = "two.parts";
  EXPECT_EQ(failureOf(fetch(request)), "invalid credential");
  request = plainRequest();
  request.preferredRoute = "0123456789abcdef01234567";  // without adaptive
  EXPECT_EQ(failureOf(fetch(request)), "invalid credential");
  request = plainRequest();
  request.containerTicket = "no-dots";
  EXPECT_EQ(failureOf(fetch(request)), "invalid route ticket");
  EXPECT_TRUE(service_->requests().empty());
}

TEST(ExpiryHeader, ReadsTheExpireItem) {
  struct Case {
    std::string header;
    std::optional<std::int64_t> expiry;  // seconds
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, ""},
           {"   ", {}, ""},
           {"upload=1; download=2; total=3; expire=1700000000", 1700000000, ""},
           {" expire = 1700000000 ;upload=1", 1700000000, ""},
           {"upload=1; expire=0; total=3", {}, ""},
           {"expire=+5", 5, ""},
           {"expire=2000000000", 2000000000, ""},
           {"expire=253402300800", {}, "invalid lease"},
           {"expire=-1", {}, "invalid lease"},
           {"expire=soon", {}, "invalid lease"},
           {"expire=", {}, "invalid lease"},
           {"expire", {}, "invalid lease"},
           {"expire=1.5", {}, "invalid lease"},
           {"expire=9223372036854775808", {}, "invalid lease"},
           {"Expire=1700000000", {}, "missing expiry"},
           {"upload=1; download=2", {}, "missing expiry"},
           {"expire=5; expire=bad", 5, ""},
       }) {
    auto result = expiryHeader(c.header);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.header;
      EXPECT_EQ(std::get<std::string>(result), c.error) << c.header;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::optional<WallTime>>(result)) << c.header << ": " << std::get<1>(result);
    auto expiry = std::get<std::optional<WallTime>>(result);
    if (c.expiry) {
      EXPECT_EQ(expiry, WallTime(std::chrono::seconds(*c.expiry))) << c.header;
    } else {
      EXPECT_FALSE(expiry.has_value()) << c.header;
    }
  }
}

TEST(ExpiryHeader, KeepsExpiriesBeyondTheClockRangeInTheFuture) {
  for (const char* header : {"expire=253402300799", "expire=20000000000"}) {
    auto result = expiryHeader(header);
    ASSERT_TRUE(std::holds_alternative<std::optional<WallTime>>(result)) << header;
    auto expiry = std::get<std::optional<WallTime>>(result);
    ASSERT_TRUE(expiry.has_value());
    EXPECT_GT(*expiry, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100)) << header;
  }
}

TEST(OriginTransport, SendsOnlyToTheApiHostOverHttps) {
  ApiHosts hosts = ApiHosts::builtIn();
  OriginTransport transport(hosts);
  auto ctx = Context::root(Clock::system());
  for (const std::string& url : {"http://" + hosts.apiHost + "/v1/x", "https://" + hosts.apiHost + ":443/v1/x",
                                 "https://user@" + hosts.apiHost + "/v1/x", "https://" + hosts.frontHosts[0] + "/v1/x",
                                 std::string("nonsense")}) {
    http::Request request;
    request.url = url;
    http::Result result = transport.roundTrip(*ctx, request);
    ASSERT_TRUE(std::holds_alternative<http::Error>(result)) << url;
    EXPECT_EQ(std::get<http::Error>(result).message, "unexpected Brio API destination") << url;
  }
}

TEST(OriginTransport, VerifiesOriginsOfFrontHostsOnly) {
  ApiHosts hosts = ApiHosts::builtIn();
  OriginTransport transport(hosts);
  auto peer = [](std::string server, std::vector<std::string> names, bool verified = true, bool certificate = true) {
    return http::PeerCertificate{std::move(server), verified, certificate, std::move(names)};
  };
  EXPECT_TRUE(transport.verifyOrigin(peer(hosts.apiHost, {})));
  EXPECT_TRUE(transport.verifyOrigin(peer(hosts.frontHosts[0], {hosts.frontHosts[0], hosts.frontOrigins[0]})));
  EXPECT_FALSE(transport.verifyOrigin(peer(hosts.frontHosts[0], {hosts.frontHosts[0]})));
  EXPECT_FALSE(transport.verifyOrigin(peer(hosts.frontHosts[0], {hosts.frontOrigins[1]})));
  EXPECT_FALSE(transport.verifyOrigin(peer(hosts.frontHosts[1], {hosts.frontOrigins[1]}, false)));
  EXPECT_FALSE(transport.verifyOrigin(peer(hosts.frontHosts[1], {hosts.frontOrigins[1]}, true, false)));
  EXPECT_TRUE(transport.verifyOrigin(peer(hosts.frontHosts[1], {hosts.frontOrigins[1]})));
}

TEST(BuiltInHosts, AreTheBuildSettings) {
  ApiHosts built = ApiHosts::builtIn();
  EXPECT_EQ(built.apiHost, hosts::kApiHost);
  EXPECT_EQ(built.frontHosts,
            (std::array<std::string, 2>{std::string(hosts::kFrontHost1), std::string(hosts::kFrontHost2)}));
  EXPECT_EQ(built.frontOrigins,
            (std::array<std::string, 2>{std::string(hosts::kFrontOrigin1), std::string(hosts::kFrontOrigin2)}));
}

TEST(BuiltInHosts, DefaultToNamesThatNeverResolve) {
  namespace d = hosts::defaults;
  for (std::string_view name :
       {d::kApiHost, d::kDownloadHost, d::kFrontHost1, d::kFrontHost2, d::kFrontOrigin1, d::kFrontOrigin2}) {
    EXPECT_TRUE(name.ends_with(".invalid")) << name;
  }
}

}  // namespace
}  // namespace kalo::engine
