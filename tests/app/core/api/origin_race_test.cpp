// The origin race and the front hosts' checks over real TLS: the full app
// API client against the stand-in's three listeners, one per built-in host.
#include "app/core/api/api_hosts.h"
#include "app/core/api/api_origins.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/front_connection.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/detached.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::thrownAs;
using testing_support::StandinService;
using Type = HttpClientError::Type;

const std::string kApi = apiHost().toStdString();
const std::string kFront1 = frontOrigins()[0].front.toStdString();
const std::string kFront2 = frontOrigins()[1].front.toStdString();
const std::string kOrigin1 = frontOrigins()[0].origin.toStdString();
const std::string kOrigin2 = frontOrigins()[1].origin.toStdString();

// How a front host's listener presents itself.
struct Front {
  bool marker = true;      // its certificate lists the origin it serves
  bool untrusted = false;  // issued by a CA the client does not trust
};

class OriginRace : public ::testing::Test {
 protected:
  // The three hosts, each answering the version probe as a healthy API and
  // GET /v1/account; with `apiListens` false the API host refuses every
  // connection.
  void serve(Front front1, Front front2, bool apiListens = true) {
    auto front = [](const std::string& name, const std::string& address, const std::string& origin, Front how) {
      return StandinService::Host{
          name, address, how.marker ? std::vector<std::string>{origin} : std::vector<std::string>{}, how.untrusted};
    };
    service_.emplace(std::vector<StandinService::Host>{{kApi, "127.0.0.51"},
                                                       front(kFront1, "127.0.0.52", kOrigin1, front1),
                                                       front(kFront2, "127.0.0.53", kOrigin2, front2)});
    routing_ = service_->routing();
    if (!apiListens) {
      for (std::string& entry : routing_.connectTo) {
        if (entry.starts_with(kApi + ":443:")) {
          entry = kApi + ":443:127.0.0.1:" + std::to_string(testing_support::closedPort());
        }
      }
    }
    service_->healthy();
    service_->rule({{"method", "GET"}, {"path", "/v1/account"}, {"body", "{}"}});
    // The built-in host list: the API host, front host 1, front host 2.
    client_ = makeAppApiClient(
        tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; }, &routing_);
  }

  testing::Outcome<ApiResponse> get(const QString& address) {
    ApiRequest request;
    request.url = QUrl(address);
    return runToEnd(client_->send(std::move(request)));
  }
  HttpClientError errorOf(const QString& address) {
    std::optional<HttpClientError> error = thrownAs<HttpClientError>(get(address));
    if (!error) {
      ADD_FAILURE() << "did not fail with an HttpClientError";
      return HttpClientError(Type::other, "none", {});
    }
    return *error;
  }
  // The hosts that received a request for `path`, in order.
  std::vector<std::string> hostsAsked(const std::string& path) {
    std::vector<std::string> hosts;
    for (const auto& record : service_->requests()) {
      if (record["path"] == path) hosts.push_back(record["host"].get<std::string>());
    }
    return hosts;
  }
  // The connections `host` accepted, and whether any carried a request byte.
  std::pair<std::size_t, bool> connectionsTo(const std::string& host) {
    std::vector<nlohmann::json> records = service_->connectionsTo(host);
    bool received = false;
    for (const auto& record : records) received = received || record["received"].get<bool>();
    return {records.size(), received};
  }

  std::optional<StandinService> service_;
  http::TestRouting routing_;
  ServiceTunnel tunnel_;  // every address direct
  testing::SignedOutSession session_;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(OriginRace, TheApiHostWinsWhenEveryHostAnswers) {
  serve({}, {});
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kApi});
}

TEST_F(OriginRace, WithTheApiHostRefusingFrontHost1ServesWithItsMarker) {
  serve({}, {}, /*apiListens=*/false);
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kFront1});
  // The winner is kept: the next request goes straight there, unraced.
  const std::size_t probes = hostsAsked("/v1/version").size();
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), (std::vector<std::string>{kFront1, kFront1}));
  EXPECT_EQ(hostsAsked("/v1/version").size(), probes);
}

TEST_F(OriginRace, AFrontHostWithoutItsMarkerGetsNoRequestByte) {
  serve({.marker = false}, {}, /*apiListens=*/false);
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kFront2});
  const auto [accepted, received] = connectionsTo(kFront1);
  EXPECT_GE(accepted, 1u) << "the probe never reached front host 1";
  EXPECT_FALSE(received);
  EXPECT_TRUE(service_->requestsTo(kFront1).empty());
  // Asked for directly, the host fails its check before the request.
  HttpClientError error = errorOf(QString::fromStdString("https://" + kFront1 + "/v1/account"));
  EXPECT_EQ(error.type(), Type::tlsHandshake);
  EXPECT_EQ(error.message(), kMissingOwnershipMarker);
  EXPECT_FALSE(connectionsTo(kFront1).second);
}

TEST_F(OriginRace, AnUntrustedFrontChainIsTheTlsFailureNotTheMarkerMessage) {
  serve({.untrusted = true}, {}, /*apiListens=*/false);
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kFront2});
  HttpClientError error = errorOf(QString::fromStdString("https://" + kFront1 + "/v1/account"));
  EXPECT_EQ(error.type(), Type::tlsHandshake);
  EXPECT_NE(error.message(), kMissingOwnershipMarker);
  EXPECT_TRUE(error.nothingSent());
  const auto [accepted, received] = connectionsTo(kFront1);
  EXPECT_GE(accepted, 1u);
  EXPECT_FALSE(received);
}

TEST_F(OriginRace, AnUnrecognizedOriginOpensNoConnection) {
  serve({}, {});
  for (const std::string& address : {"https://" + kFront1 + ":8443/v1/version", "http://" + kFront1 + "/v1/version",
                                     "https://" + kFront2 + ":444/v1/account"}) {
    SCOPED_TRACE(address);
    HttpClientError error = errorOf(QString::fromStdString(address));
    EXPECT_EQ(error.type(), Type::tlsHandshake);
    EXPECT_EQ(error.message(), kUnrecognizedOrigin);
    EXPECT_TRUE(error.nothingSent());
  }
  EXPECT_TRUE(service_->connections().empty());
}

TEST_F(OriginRace, NoValidHostGivesNoVerifiedOriginAvailable) {
  serve({.marker = false}, {.untrusted = true});
  // The API host answers, but not as the API: a number is no version.
  service_->rule(
      {{"host", kApi}, {"path", "/v1/version"}, {"body", R"({"api_version":14,"min_supported_app_version":"0.3.0"})"}});
  HttpClientError error = errorOf("/account");
  EXPECT_EQ(error.type(), Type::connection);
  EXPECT_EQ(error.message(), kNoVerifiedOrigin);
  EXPECT_TRUE(hostsAsked("/v1/account").empty());
  EXPECT_EQ(hostsAsked("/v1/version"), std::vector<std::string>{kApi});
  EXPECT_FALSE(connectionsTo(kFront1).second);
  EXPECT_FALSE(connectionsTo(kFront2).second);
}

// The race client waits 5 s for a probe's answer, though the race itself
// waits 9.9 s: the API host answering its probe after 4 s wins, after 6 s
// it does not, even with no other host to win. Real time: the limit is the
// race client's own.
TEST_F(OriginRace, AProbeAnsweredAfterTheRaceClientsLimitDoesNotWin) {
  struct Case {
    int delayMs;
    bool wins;
  };
  for (const Case c : {Case{4000, true}, Case{6000, false}}) {
    SCOPED_TRACE(c.delayMs);
    serve({.marker = false}, {.untrusted = true});
    service_->healthy(kApi, c.delayMs);
    QElapsedTimer elapsed;
    elapsed.start();
    const testing::Outcome<ApiResponse> outcome = get("/account");
    if (c.wins) {
      ASSERT_TRUE(outcome.value);
      EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kApi});
    } else {
      const std::optional<HttpClientError> error = thrownAs<HttpClientError>(outcome);
      ASSERT_TRUE(error) << "answered after " << elapsed.elapsed() << " ms";
      EXPECT_EQ(error->message(), kNoVerifiedOrigin);
      EXPECT_TRUE(hostsAsked("/v1/account").empty());
      EXPECT_LT(elapsed.elapsed(), 6000) << "the race waited for the answer";
    }
    EXPECT_FALSE(hostsAsked("/v1/version").empty()) << "the API host's probe never arrived";
  }
}

// As the app ends: its end is announced while the API host's probe is in
// its transfer and the front hosts' probes wait for their start. The probes
// end, and with them the request, once the events their cancel posted are
// delivered, with the client still there; no timer has to fire.
TEST_F(OriginRace, TheAppsEndEndsItsProbesThroughThePostedEventsAlone) {
  testing_support::UnacceptedPort pending;
  routing_.connectTo = {kApi + ":443:127.0.0.1:" + std::to_string(pending.port())};
  VirtualClock clock;  // stands still: the front hosts' probes never start
  CancelToken ending;
  client_ = makeAppApiClient(
      tunnel_, clock, [this]() -> AuthSession& { return session_; }, &routing_, apiHosts(), ending);
  ApiRequest request;
  request.url = QUrl("/account");
  auto outcome = std::make_shared<std::optional<testing::Outcome<ApiResponse>>>();
  [](QCoro::Task<ApiResponse> task,
     std::shared_ptr<std::optional<testing::Outcome<ApiResponse>>> out) -> QCoro::Task<> {
    *out = co_await testing::captured(std::move(task));
  }(client_->send(request), outcome);

  ending.cancel();
  EXPECT_FALSE(outcome->has_value()) << "the API host's probe ended before its transfer did";
  finishCancelledWork();
  ASSERT_TRUE(outcome->has_value()) << "a probe is still suspended";
  EXPECT_EQ(thrownAs<HttpClientError>(**outcome)->message(), kNoVerifiedOrigin);
  client_.reset();
}

// An engine that starts at once, for a tunnel whose entries all check healthy.
class ReadyEngine final : public TunnelEngine {
 public:
  QCoro::Task<bool> start(std::string, std::vector<int>) override { co_return true; }
  QCoro::Task<> stop() override { co_return; }
};

// The API client's own requests to the API host carry the origin deadline
// and are never repeated through the tunnel; the race client's probes are.
TEST_F(OriginRace, AProbeThatFailedOnTheNetworkIsRepeatedThroughTheTunnel) {
  ServiceTunnel::Options options;
  options.engine = std::make_unique<ReadyEngine>();
  options.health = [](int) -> QCoro::Task<bool> { co_return true; };
  ServiceTunnel tunnel(std::move(options));
  QCoro::waitFor(tunnel.ensureStarted());
  ASSERT_EQ(tunnel.activeName(), "msk1");

  serve({}, {});
  client_ = makeAppApiClient(
      tunnel, AppClock::instance(), [this]() -> AuthSession& { return session_; }, &routing_);
  // The API host's first probe is cut off after it went out; the repeat is
  // answered. The tunnel's local port has no proxy, so the repeat goes direct.
  service_->rule({{"host", kApi}, {"path", "/v1/version"}, {"drop", true}, {"times", 1}});
  ASSERT_TRUE(get("/account").value);
  EXPECT_EQ(hostsAsked("/v1/account"), std::vector<std::string>{kApi});
  std::size_t apiProbes = 0;
  for (const auto& record : service_->requestsTo(kApi)) apiProbes += record["path"] == "/v1/version";
  EXPECT_EQ(apiProbes, 2u);
  EXPECT_EQ(tunnel.activeName(), "pol2") << "the entry that carried the probe was reported";

  // The request itself, cut off the same way, is not repeated by the tunnel.
  service_->rule({{"host", kApi}, {"path", "/v1/account"}, {"drop", true}, {"times", 1}});
  ASSERT_TRUE(get("/account").value);  // repeated once, by the origin stage, on front host 1
  EXPECT_EQ(hostsAsked("/v1/account"), (std::vector<std::string>{kApi, kApi, kFront1}));
  EXPECT_EQ(tunnel.activeName(), "pol2");
  client_.reset();  // before the tunnel it refers to
}

// A front connection closed while its attempt runs fails as that attempt:
// before the TCP connection is up as a cancelled connection, during the
// handshake as a host that never proved its origin.
TEST(FrontConnection, ClosedBeforeItsRequestWentOutFailsAsTheAttempt) {
  testing_support::UnacceptedPort pending;
  testing_support::Listener silent;  // takes the TCP connection, never speaks TLS
  struct Case {
    const char* name;
    int port;
    http::Error::Kind kind;
    std::string message;
    Type type;
  };
  const Case cases[] = {
      {"connecting", pending.port(), http::Error::Kind::Transport, "Connection cancelled", Type::connection},
      {"handshaking", silent.port(), http::Error::Kind::PeerRejected, kMissingOwnershipMarker, Type::tlsHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::TestRouting routing{{kFront1 + ":443:127.0.0.1:" + std::to_string(c.port)}, {}};
    std::unique_ptr<HttpConnection> connection = reserveApiHttpClient(&routing);
    http::Request request;
    request.url = "https://" + kFront1 + "/v1/version";
    const int acceptedBefore = silent.connections();
    QCoro::Task<http::Result> running =
        connection->send(request, QUrl(QString::fromStdString(request.url)), std::nullopt);
    if (c.port == silent.port()) {
      ASSERT_TRUE(testing::runUntil([&] { return silent.connections() > acceptedBefore; }, 5000));
    }
    connection->close();
    const http::Result result = QCoro::waitFor(std::move(running));
    const auto* error = std::get_if<http::Error>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->message, c.message);
    EXPECT_TRUE(error->nothingSent);
    EXPECT_EQ(HttpClientError::fromTransfer(*error, {}).type(), c.type);
  }
}

}  // namespace
}  // namespace kalo::app
