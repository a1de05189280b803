#include "app/core/api/app_api_client.h"

#include "app/core/api/api_hosts.h"
#include "app/core/api/front_connection.h"
#include "app/core/api/interceptors.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/shared_task.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::captured;
using testing::runToEnd;
using testing::thrownAs;
using testing_support::ConnectProxy;
using testing_support::Listener;
using testing_support::StandinService;
using Type = HttpClientError::Type;

const std::string kApi = apiHost().toStdString();
// At least two front entries are needed. The fixture gives the first its origin and the second
// none, so that one front can prove its origin and the other cannot.
const std::string kFront1 = frontOrigins()[0].front.toStdString();
const std::string kFront2 = frontOrigins()[1].front.toStdString();
const std::string kOrigin1 = frontOrigins()[0].origin.toStdString();

// A session whose state the test sets; its refresh waits until as many
// callers as expected have asked, so that concurrent callers share it.
class FakeSession final : public AuthSession {
 public:
  FakeSession() : AuthSession(AuthUnauthenticated{}) {}
  // Replaces the whole state, with only the id and the access token varying. refresh() uses it
  // too, signing the same account in again to swap the token.
  void signIn(std::int64_t account, const QString& token) {
    setState(AuthAuthenticated(LoginMethod::email, Account{account, "a@b.c", true, false}, token, "refresh"));
  }
  void signOut() { setState(AuthUnauthenticated{}); }

  QCoro::Task<bool> refreshAccess() override {
    ++calls;
    // Joins before the gate can open. The other way round, the running refresh could end before
    // this caller joined, and the caller would start a second one. With callersToWaitFor at 2, the
    // first call leaves refresh() waiting at the gate, and the second joins it, raises calls to 2
    // and opens the gate: calls is 2, refreshes is 1.
    QCoro::Task<bool> joined = refresh_.run([this] { return refresh(); });
    if (calls >= callersToWaitFor) gate_->finish();
    co_return co_await std::move(joined);
  }

  bool answer = true;
  // What a granted refresh puts into the session. The 401 rules of TokenRepair give way only to
  // "new-token", so another value here makes the repeated request fail as well.
  QString newToken = "new-token";
  int callersToWaitFor = 1;
  // Counts those who asked, while refreshes counts the runs they shared.
  int calls = 0;
  int refreshes = 0;

  // Leaves the session's state alone, so a test signs in again after it. The old gate is destroyed
  // here, so no refresh may be waiting on it. Its 5 s timer has the gate as context object and
  // therefore never fires on a gate that has gone.
  void reset() {
    answer = true;
    newToken = "new-token";
    callersToWaitFor = 1;
    calls = refreshes = 0;
    gate_ = std::make_unique<Completion>();
  }

 private:
  QCoro::Task<bool> refresh() {
    ++refreshes;
    // Opens by itself after a while, so a caller that never comes fails
    // the test rather than hanging it.
    QTimer::singleShot(5000, gate_.get(), [gate = gate_.get()] { gate->finish(); });
    co_await *gate_;
    // The new token is in the state before the answer goes out, so a caller that gets true finds
    // it there. std::get throws unless the session is signed in, so a test must not sign out while
    // a refresh waits.
    if (answer) signIn(std::get<AuthAuthenticated>(state()).account().id, newToken);
    co_return answer;
  }

  std::unique_ptr<Completion> gate_ = std::make_unique<Completion>();
  SharedTask<bool> refresh_;
};

// A tunnel whose proxy choice the test sets.
class ScriptedTunnel final : public ServiceTunnel {
 public:
  // Without a choice set, requests go direct, which is what the tests of the base fixture rely on.
  QString findProxy(const QUrl& url) override { return choose ? choose(url) : QStringLiteral("DIRECT"); }
  std::function<QString(const QUrl&)> choose;
};

// A recorded header is a pair of name and value. Names compare without regard to case, as HTTP has
// it, and the first match wins. An absent header gives an empty string, which the token tests use
// to show that a mark was not sent.
std::string headerOf(const nlohmann::json& record, const std::string& name) {
  for (const auto& header : record["headers"]) {
    if (QString::fromStdString(header[0].get<std::string>())
            .compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
      return header[1].get<std::string>();
    }
  }
  return {};
}

class AppApiClient : public ::testing::Test {
 protected:
  AppApiClient()
      : service_({{kApi, "127.0.0.21"}, {kFront1, "127.0.0.22", {kOrigin1}}, {kFront2, "127.0.0.23"}}),
        client_(make(service_.routing())) {}
  // The language belongs to the process, not to the fixture, so it is put back for the tests that
  // run afterwards.
  ~AppApiClient() override { setCurrentLang(AppLang::ru); }

  // Clients made here share the fixture's tunnel and session and differ only in their routing.
  // Tests that need a clock of their own or an ending token call makeAppApiClient directly.
  std::unique_ptr<ApiClient> make(const http::TestRouting& routing) {
    return makeAppApiClient(tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; }, &routing,
                            {apiHost()});
  }

  // Routing that sends the API host to a loopback port of the test's own.
  http::TestRouting apiRoutedTo(int port) const {
    return {{kApi + ":443:127.0.0.1:" + std::to_string(port)}, service_.caFile()};
  }

  // The URL has neither scheme nor host, and the client completes it: at("/account") reaches the
  // service as /v1/account. Rules and requestsFor() therefore take the path with /v1.
  static ApiRequest at(const char* path) {
    ApiRequest request;
    request.url = QUrl(QString::fromUtf8(path));
    return request;
  }

  // Blocks the test while the event loop runs. Without a client it uses the fixture's own, so it
  // must not be called that way once client_ has been reset.
  testing::Outcome<ApiResponse> send(ApiRequest request, ApiClient* client = nullptr) {
    return runToEnd((client != nullptr ? client : client_.get())->send(std::move(request)));
  }
  // A request that failed is reported with its message and gives -1, which equals no HTTP status.
  // The report does not stop the test, so tests that go on to read outcome.value check the status
  // with ASSERT_EQ.
  static int statusOf(const testing::Outcome<ApiResponse>& outcome) {
    if (!outcome.value) {
      auto error = thrownAs<HttpClientError>(outcome);
      ADD_FAILURE() << "failed: " << (error ? error->message() : "not an HttpClientError");
      return -1;
    }
    return outcome.value->status;
  }
  static HttpClientError errorOf(const testing::Outcome<ApiResponse>& outcome) {
    auto error = thrownAs<HttpClientError>(outcome);
    if (!error) {
      // The test has failed from here on, so the placeholder returned next cannot hide anything,
      // even where a test expects Type::other.
      ADD_FAILURE() << "did not fail with an HttpClientError";
      return HttpClientError(Type::other, "none", {});
    }
    return *error;
  }

  // The path must match exactly, and it is recorded without its query: a call to
  // /subscription/auto/container?directProviderCheck=1 is found under the bare path.
  std::vector<nlohmann::json> requestsFor(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& record : service_.requests()) {
      if (record["path"] == path) out.push_back(record);
    }
    return out;
  }

  // The order counts: client_ is built from the routing, the tunnel and the session, so it comes
  // after them, and being last it is destroyed before them.
  StandinService service_;
  ScriptedTunnel tunnel_;
  FakeSession session_;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(AppApiClient, SendsTheCurrentLanguageAndDefaultHeadersAndHandsA404On) {
  setCurrentLang(AppLang::en);
  EXPECT_EQ(statusOf(send(at("/account"))), 404);
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(statusOf(send(at("/account"))), 404);

  auto records = requestsFor("/v1/account");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(headerOf(records[0], "Accept-Language"), "en");
  EXPECT_EQ(headerOf(records[1], "Accept-Language"), "zh");
  for (const auto& record : records) {
    EXPECT_EQ(record["host"], kApi);
    EXPECT_EQ(headerOf(record, "User-Agent"), "Kalo Brio");
    EXPECT_EQ(headerOf(record, "Accept"), "application/json");
  }
}

TEST_F(AppApiClient, EveryStatusBelow600IsAnAnswer) {
  for (int status : {500, 599}) {
    // The second round sets another rule for the same path. When several rules match a request,
    // the later one decides, and the token tests build on this too.
    service_.rule({{"path", "/v1/status"}, {"status", status}});
    EXPECT_EQ(statusOf(send(at("/status"))), status);
  }
  service_.rule({{"path", "/v1/status"}, {"status", 600}});
  HttpClientError error = errorOf(send(at("/status")));
  EXPECT_EQ(error.type(), Type::badResponse);
  // Unlike a connection failure, this error still carries the answer, so a caller can read the
  // status that was refused.
  ASSERT_TRUE(error.response());
  EXPECT_EQ(error.response()->status, 600);
}

TEST_F(AppApiClient, ARedirectReachesTheCallerAndIsNotFollowed) {
  // The target lies on a front host, where nothing else in this test goes: a redirect that was
  // followed would show up in that host's requests.
  service_.rule(
      {{"path", "/v1/moved"},
       {"status", 302},
       {"headers", nlohmann::json::array({nlohmann::json::array({"Location", "https://" + kFront1 + "/v1/target"})})}});
  auto outcome = send(at("/moved"));
  ASSERT_EQ(statusOf(outcome), 302);
  EXPECT_EQ(outcome.value->header("Location"), "https://" + kFront1 + "/v1/target");
  EXPECT_TRUE(service_.requestsTo(kFront1).empty());
}

TEST_F(AppApiClient, RedirectsAreFollowedUpToTheRequestsLimitToHttpsOnly) {
  const auto moved = [](const std::string& path, const std::string& location) {
    return nlohmann::json{{"path", path},
                          {"status", 302},
                          {"headers", nlohmann::json::array({nlohmann::json::array({"Location", location})})}};
  };
  service_.rule(moved("/v1/moved", "https://" + kApi + "/v1/target"));
  service_.rule(moved("/v1/plain", "http://" + kApi + "/v1/target"));
  service_.rule({{"path", "/v1/target"}, {"body", "here"}});
  ApiRequest request = at("/moved");
  request.maxRedirects = 1;
  auto outcome = send(request);
  ASSERT_EQ(statusOf(outcome), 200);
  EXPECT_EQ(outcome.value->body, "here");
  // The headers are those of the last answer, not of the 302 on the way to it.
  EXPECT_FALSE(outcome.value->header("Location"));

  request = at("/plain");
  // The limit would allow this hop too, so it is the http scheme alone that makes the request
  // fail.
  request.maxRedirects = 1;
  HttpClientError error = errorOf(send(request));
  EXPECT_EQ(error.type(), Type::other) << error.message();
  EXPECT_FALSE(error.networkCause());  // no stage takes it for a network failure
  // The single request comes from the first redirect; the one to http never reached the target.
  EXPECT_EQ(requestsFor("/v1/target").size(), 1u);
}

TEST_F(AppApiClient, AHeadGetsTheHeadAlone) {
  // The connection stays open after the head: waiting for the body it
  // declares would run into the receive limit.
  service_.rule({{"path", "/v1/release"}, {"body", "12345"}, {"keepOpen", true}});
  ApiRequest request = at("/release");
  request.method = "HEAD";
  request.receiveTimeout = 3s;
  auto outcome = send(request);
  ASSERT_EQ(statusOf(outcome), 200);
  // Five is the length of the body a GET would have brought, so the declared length stays readable
  // although no body was taken.
  EXPECT_EQ(outcome.value->header("Content-Length"), "5");
  EXPECT_TRUE(outcome.value->body.isEmpty());
  ASSERT_EQ(requestsFor("/v1/release").size(), 1u);
  EXPECT_EQ(requestsFor("/v1/release")[0]["method"], "HEAD");
}

TEST_F(AppApiClient, ATransferLimitBoundsTheWholeTransfer) {
  // The body comes 5 s after the head; the client's stall limits are 15 s.
  service_.rule({{"path", "/v1/slow"}, {"body", "late"}, {"bodyDelayMs", 5000}});
  ApiRequest request = at("/slow");
  request.transferTimeout = 300ms;
  HttpClientError error = errorOf(send(request));
  EXPECT_EQ(error.type(), Type::receiveTimeout) << error.message();
  // The error names the limit that ran out. The request had reached the service before that, so
  // nothingSent() is false and the caller cannot assume that it had no effect.
  EXPECT_EQ(error.timeout(), 300ms);
  EXPECT_FALSE(error.nothingSent());
}

TEST_F(AppApiClient, ASinkTakesTheBodyAsItComesAndTheAnswerKeepsNone) {
  // 8,388,608 + 12,345 = 8,400,953 bytes.
  const std::size_t size = (8u << 20) + 12345;  // beyond the layer's default bound
  service_.rule({{"path", "/v1/release"}, {"extraBodyBytes", size}});
  std::size_t sunk = 0;
  // The filler is all 'x', so one stray byte of a header or of the transfer's framing turns this
  // false for good, even if the total happened to be right.
  bool onlyBodyBytes = true;
  ApiRequest request = at("/release");
  request.bodySink = [&](std::string_view chunk) {
    sunk += chunk.size();
    onlyBodyBytes = onlyBodyBytes && std::all_of(chunk.begin(), chunk.end(), [](char c) { return c == 'x'; });
    return true;
  };
  auto outcome = send(request);
  ASSERT_EQ(statusOf(outcome), 200);
  EXPECT_TRUE(outcome.value->body.isEmpty());
  EXPECT_EQ(sunk, size);
  EXPECT_TRUE(onlyBodyBytes);
}

TEST_F(AppApiClient, ASinkStopsItsTransferByRefusingOrByCancelling) {
  // Some of the body with the head, the rest long after.
  service_.rule({{"path", "/v1/release"}, {"extraBodyBytes", 1u << 20}, {"bodyDelayMs", 5000}, {"bodyDelayAt", 4096}});
  const struct {
    const char* name;
    bool cancels;  // else returns false
  } cases[] = {{"returns false", false}, {"cancels its token", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelToken cancel;
    int calls = 0;
    ApiRequest request = at("/release");
    request.cancelToken = cancel;
    request.transferTimeout = 3s;  // waiting for the rest would end as a time-out
    request.bodySink = [&](std::string_view) {
      ++calls;
      // Copies of a token share their state, so cancelling this one cancels the request's. The
      // sink returns true in that case, so that the cancellation alone must end the transfer.
      if (c.cancels) cancel.cancel();
      return c.cancels;
    };
    HttpClientError error = errorOf(send(request));
    EXPECT_EQ(error.type(), c.cancels ? Type::cancelled : Type::other) << error.message();
    if (!c.cancels) {
      EXPECT_NE(error.message().find("receiver"), std::string::npos) << error.message();
      EXPECT_FALSE(error.networkCause());
    }
    // After refusing or cancelling, the sink is not called again.
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(requestsFor("/v1/release").size(), 2u);  // neither was repeated
}

TEST_F(AppApiClient, APassedDeadlineFailsAtOnceWithoutSending) {
  ApiRequest request = at("/account");
  // One millisecond in the past is enough. The failure has the type of a limit met during a
  // transfer, and nothingSent() tells the two apart.
  request.extras.kaloApiDeadline = WallTime(std::chrono::milliseconds(AppClock::instance().nowMs() - 1));
  HttpClientError error = errorOf(send(request));
  EXPECT_EQ(error.type(), Type::receiveTimeout);
  EXPECT_TRUE(error.nothingSent());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AppApiClient, ADeadlineEndsASlowBodyAsAReceiveTimeout) {
  service_.rule({{"path", "/v1/slow"}, {"body", "late"}, {"bodyDelayMs", 5000}});
  VirtualClock clock;
  auto client =
      makeAppApiClient(tunnel_, clock, [this]() -> AuthSession& { return session_; }, &service_.routing(), {apiHost()});
  ApiRequest request = at("/slow");
  request.extras.kaloApiDeadline = WallTime(std::chrono::milliseconds(clock.nowMs() + 400));
  auto running = captured(client->send(request));
  // Once the service has the request, its deadline comes.
  QElapsedTimer took;
  took.start();
  while (requestsFor("/v1/slow").empty() && took.elapsed() < 5000) QCoreApplication::processEvents();
  // The virtual clock stands still until the test moves it, so the deadline cannot come before the
  // service has the request. At 399 ms of the 400 the request must still run, and the next
  // millisecond ends it.
  clock.advance(399ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(running.isReady());
  clock.advance(1ms);
  HttpClientError error = errorOf(QCoro::waitFor(std::move(running)));
  EXPECT_EQ(error.type(), Type::receiveTimeout);
  // The time the request had from its start to its deadline, in virtual time; the check on took
  // below is in real time.
  EXPECT_EQ(error.timeout(), 400ms);
  EXPECT_FALSE(error.nothingSent());
  EXPECT_LT(took.elapsed(), 4000);  // long before the body would have come
}

TEST_F(AppApiClient, EachFailureTellsItsKind) {
  service_.rule({{"path", "/v1/late"}, {"body", "late"}, {"delayMs", 3000}});
  service_.rule({{"path", "/v1/body"}, {"body", "late"}, {"bodyDelayMs", 3000}});
  StandinService untrusted({{kApi, "127.0.0.24", {}, true}});
  Listener stalling;  // takes the connection, never answers the handshake
  const http::TestRouting refused = apiRoutedTo(testing_support::closedPort());
  const http::TestRouting stalls = apiRoutedTo(stalling.port());
  auto refusedClient = make(refused);
  auto untrustedClient = make(untrusted.routing());
  auto stallingClient = make(stalls);

  struct Case {
    const char* name;
    ApiClient* client;
    ApiRequest request;
    std::function<void(ApiRequest&)> during;  // runs 300 ms after the start
    Type type;
    // True where the failure came while connecting or during the handshake, before any of the
    // request could go out.
    bool nothingSent;
  };
  ApiRequest quick = at("/account");
  // The listener accepts the connection at once, so this case shows that the connect limit covers
  // the TLS handshake as well.
  quick.connectTimeout = 300ms;
  ApiRequest late = at("/late");
  late.receiveTimeout = 300ms;
  CancelToken cancel;
  ApiRequest cancelled = at("/body");
  cancelled.cancelToken = cancel;
  Case cases[] = {
      {"refused port", refusedClient.get(), at("/account"), {}, Type::connection, true},
      {"untrusted certificate", untrustedClient.get(), at("/account"), {}, Type::tlsHandshake, true},
      {"TLS stalls", stallingClient.get(), quick, {}, Type::connectTimeout, true},
      {"late answer", client_.get(), late, {}, Type::receiveTimeout, false},
      {"cancel mid-body", client_.get(), cancelled, [&](ApiRequest&) { cancel.cancel(); }, Type::cancelled, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fires inside the event loop that send() runs. By then the head has come and the body, held
    // back for 3000 ms, has not. The reference to c holds because cases outlives the loop.
    if (c.during) QTimer::singleShot(300, [&c] { c.during(c.request); });
    QElapsedTimer took;
    took.start();
    HttpClientError error = errorOf(send(c.request, c.client));
    EXPECT_EQ(error.type(), c.type) << error.message();
    EXPECT_EQ(error.nothingSent(), c.nothingSent);
    // Below the service's 3000 ms delays, so the failure came from the client's limit or
    // cancellation and not from a late answer.
    EXPECT_LT(took.elapsed(), 2500);
  }
  EXPECT_TRUE(untrusted.requests().empty());
  // A request that may have reached the service is not sent a second time.
  EXPECT_EQ(requestsFor("/v1/late").size(), 1u);
  EXPECT_EQ(requestsFor("/v1/body").size(), 1u);
}

TEST_F(AppApiClient, CloseEndsRunningRequestsAndRefusesNewOnes) {
  service_.rule({{"path", "/v1/late"}, {"body", "late"}, {"delayMs", 5000}});
  auto running = captured(client_->send(at("/late")));
  QTimer::singleShot(200, [this] { client_->close(); });
  QElapsedTimer took;
  took.start();
  HttpClientError first = errorOf(QCoro::waitFor(std::move(running)));
  EXPECT_LT(took.elapsed(), 2000);
  EXPECT_EQ(first.type(), Type::closed);
  HttpClientError later = errorOf(send(at("/account")));
  // The closed client refuses by itself: the service sees no request for this path.
  EXPECT_EQ(later.type(), Type::closed);
  EXPECT_TRUE(later.nothingSent());
  EXPECT_EQ(requestsFor("/v1/account").size(), 0u);
}

TEST_F(AppApiClient, TheAppsEndEndsTheRequestsStillRunning) {
  service_.rule({{"path", "/v1/late"}, {"body", "late"}, {"delayMs", 5000}});
  // Ends requests as closed, whereas a request's own token ends it as cancelled. The timer below
  // holds a copy, which shares the state.
  CancelToken ending;
  std::unique_ptr<ApiClient> client = makeAppApiClient(
      tunnel_, AppClock::instance(), [this]() -> AuthSession& { return session_; }, &service_.routing(), {apiHost()},
      ending);
  auto running = captured(client->send(at("/late")));
  QTimer::singleShot(200, [ending] { ending.cancel(); });
  QElapsedTimer took;
  took.start();
  EXPECT_EQ(errorOf(QCoro::waitFor(std::move(running))).type(), Type::closed);
  EXPECT_LT(took.elapsed(), 2000);
}

TEST_F(AppApiClient, ARequestOutlivesItsClient) {
  service_.rule({{"path", "/v1/late"}, {"body", "late"}, {"delayMs", 300}});
  auto running = captured(client_->send(at("/late")));
  client_.reset();  // the client is not closed when it goes: its request runs on
  testing::Outcome<ApiResponse> outcome = QCoro::waitFor(std::move(running));
  EXPECT_EQ(statusOf(outcome), 200);
}

// The stand-in tunnel names a test CONNECT proxy for the API host.
class ThroughTheTunnel : public AppApiClient {
 protected:
  // Test routing sends the API host to the stand-in's listener, so the
  // proxy is asked for that address.
  ThroughTheTunnel() : proxy_(ConnectProxy::Options{.targets = {{listenerOf(kApi), listenerOf(kApi)}}}) {
    // The entries are tried from left to right, so DIRECT is the fallback. Several tests below
    // replace this choice to show when the fallback may be used and when it may not.
    tunnel_.choose = [this](const QUrl&) { return QString::fromStdString("PROXY " + proxy_.address() + "; DIRECT"); };
  }
  // The stand-in's own listener for `host`, from its routing.
  std::string listenerOf(const std::string& host) const {
    for (const std::string& entry : service_.routing().connectTo) {
      if (entry.starts_with(host + ":443:")) return entry.substr(host.size() + 5);
    }
    return {};
  }
  // The port a request came from, as the service saw it. Two requests with the same port came over
  // one connection that was kept open.
  std::vector<int> clientPorts(const std::string& path) {
    std::vector<int> ports;
    for (const auto& record : requestsFor(path)) ports.push_back(record["clientPort"].get<int>());
    return ports;
  }

  // Constructed after the base fixture, whose service must already listen: the proxy's permitted
  // target is read from its routing.
  ConnectProxy proxy_;
};

TEST_F(ThroughTheTunnel, OrdinaryRequestsShareOneTunnelledConnection) {
  service_.rule({{"path", "/v1/account"}, {"body", "{}"}, {"keepOpen", true}});
  EXPECT_EQ(statusOf(send(at("/account"))), 200);
  EXPECT_EQ(statusOf(send(at("/account"))), 200);
  // One CONNECT for two requests. The keepOpen rule matters here, since a connection the service
  // closed could not be used again.
  EXPECT_EQ(proxy_.targets(), std::vector<std::string>{listenerOf(kApi)});
  EXPECT_EQ(proxy_.connections(), 1);
  auto ports = clientPorts("/v1/account");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
}

TEST_F(ThroughTheTunnel, ProviderChecksAndDirectRequestsGoDirectOnFreshConnections) {
  for (const char* path : {"/v1/subscription/auto/container", "/v1/subscription/auto/container/connect"}) {
    service_.rule({{"path", path}, {"body", "{}"}, {"keepOpen", true}});
  }
  service_.rule({{"path", "/v1/account"}, {"body", "{}"}, {"keepOpen", true}});
  ApiRequest direct = at("/account");
  // Asks for the direct way explicitly, while the two container calls get it through their path
  // and query.
  direct.extras.kaloApiDirect = true;
  for (int i = 0; i < 2; ++i) {
    ApiRequest check = at("/subscription/auto/container?directProviderCheck=1");
    check.method = "POST";
    EXPECT_EQ(statusOf(send(check)), 200);
    EXPECT_EQ(statusOf(send(at("/subscription/auto/container/connect?directProviderCheck=1"))), 200);
    EXPECT_EQ(statusOf(send(direct)), 200);
  }
  EXPECT_TRUE(proxy_.targets().empty());
  std::vector<int> ports = clientPorts("/v1/subscription/auto/container");
  for (int port : clientPorts("/v1/subscription/auto/container/connect")) ports.push_back(port);
  for (int port : clientPorts("/v1/account")) ports.push_back(port);
  // Two rounds of three requests.
  ASSERT_EQ(ports.size(), 6u);
  std::sort(ports.begin(), ports.end());
  // Sorting puts equal ports side by side, so this finds any two requests that shared a
  // connection. The rules keep connections open, so reuse would have been possible.
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end()) << "a direct request reused a connection";

  // Without the flag, or on another path, the container call is ordinary.
  service_.rule({{"path", "/v1/subscription/auto/container"}, {"body", "{}"}});
  EXPECT_EQ(statusOf(send(at("/subscription/auto/container?directProviderCheck=0"))), 200);
  // The list was empty until here, so the one entry belongs to this call.
  EXPECT_EQ(proxy_.targets().size(), 1u);
}

TEST_F(ThroughTheTunnel, FrontHostsNeverUseItAndMustProveTheirOrigin) {
  // There is no DIRECT to fall back on, so a front request that asked the tunnel would have to
  // show up at the proxy.
  tunnel_.choose = [this](const QUrl&) { return QString::fromStdString("PROXY " + proxy_.address()); };
  service_.rule({{"path", "/v1/version"}, {"body", "{}"}});
  ApiRequest front1 = at("");
  front1.url = QUrl(QString::fromStdString("https://" + kFront1 + "/v1/version"));
  EXPECT_EQ(statusOf(send(front1)), 200);

  ApiRequest front2 = front1;
  front2.url.setHost(QString::fromStdString(kFront2));
  HttpClientError error = errorOf(send(front2));
  EXPECT_EQ(error.type(), Type::tlsHandshake);
  EXPECT_EQ(error.message(), kMissingOwnershipMarker);
  // The origin is checked before the request goes out, so a front that fails the check learns
  // nothing of it.
  EXPECT_TRUE(error.nothingSent());

  // On another port a front host is no recognised origin.
  ApiRequest otherPort = front1;
  otherPort.url.setPort(8443);
  EXPECT_EQ(errorOf(send(otherPort)).message(), kUnrecognizedOrigin);

  EXPECT_TRUE(proxy_.targets().empty());
  EXPECT_EQ(service_.requestsTo(kFront1).size(), 1u);
  EXPECT_TRUE(service_.requestsTo(kFront2).empty());
}

TEST_F(ThroughTheTunnel, AClosedProxyPortGoesDirect) {
  const int closed = testing_support::closedPort();
  tunnel_.choose = [closed](const QUrl&) { return QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(closed); };
  service_.rule({{"path", "/v1/account"}, {"body", "{}"}});
  // Nothing took the connection on the closed port, so the next entry in the list may be tried,
  // and the service gets the request once.
  EXPECT_EQ(statusOf(send(at("/account"))), 200);
  EXPECT_EQ(requestsFor("/v1/account").size(), 1u);
}

TEST_F(ThroughTheTunnel, AProxyThatTookTheConnectionIsNotPassedBy) {
  ConnectProxy closing(ConnectProxy::Options{.targets = {}, .acceptThenClose = true});
  tunnel_.choose = [&closing](const QUrl&) {
    return QString::fromStdString("PROXY " + closing.address() + "; DIRECT");
  };
  service_.rule({{"path", "/v1/account"}, {"body", "{}"}});
  // Here the proxy did accept, and DIRECT is not tried although it is in the list. Compare the
  // closed port above, where it is.
  HttpClientError error = errorOf(send(at("/account")));
  EXPECT_EQ(error.type(), Type::connection);
  EXPECT_TRUE(error.nothingSent());
  EXPECT_EQ(closing.connections(), 1);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ThroughTheTunnel, AnEntryWhoseServerIsGoneFailsTheHandshakeWithNothingSent) {
  // The local proxy takes the tunnel and then loses it: for every method a
  // failure to connect, which the tunnel stage may repeat.
  ConnectProxy gone(ConnectProxy::Options{.targets = {}, .establishThenClose = true});
  tunnel_.choose = [&gone](const QUrl&) { return QString::fromStdString("PROXY " + gone.address() + "; DIRECT"); };
  // A POST, since a method that is not idempotent is the one a client would hesitate to repeat.
  ApiRequest post = at("/account");
  post.method = "POST";
  HttpClientError error = errorOf(send(post));
  EXPECT_EQ(error.type(), Type::tlsHandshake) << error.message();
  EXPECT_TRUE(error.nothingSent());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ThroughTheTunnel, AnUnreadableProxyChoiceFailsTheRequest) {
  for (const char* directive : {"", "SOCKS 127.0.0.1:1080", "PROXY", "PROXY 127.0.0.1:1; BOGUS", "PROXY a b"}) {
    SCOPED_TRACE(directive);
    tunnel_.choose = [directive](const QUrl&) { return QString::fromUtf8(directive); };
    HttpClientError error = errorOf(send(at("/account")));
    EXPECT_EQ(error.type(), Type::other);
    EXPECT_TRUE(error.nothingSent());
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The service answers 401 unless a request carries the new token.
class TokenRepair : public AppApiClient {
 protected:
  TokenRepair() {
    for (const char* path : {"/v1/account", "/v1/auth/methods"}) {
      // The general rule comes first, so that the one for the new token, set after it, decides
      // where both match. The path under /auth/ gets the same pair: a repeat there would succeed,
      // so a 401 shows that none was tried.
      service_.rule({{"path", path}, {"status", 401}});
      service_.rule({{"path", path}, {"header", {"Authorization", "Bearer new-token"}}, {"body", "repaired"}});
    }
    session_.signIn(7, "old-token");
  }
  // The token is set on the request itself, so a test can let it differ from the session's. If
  // they are equal, a 401 leads to a refresh; if the session has moved on, its token is used at
  // once.
  static ApiRequest withToken(const char* path, const char* token = "old-token") {
    ApiRequest request = at(path);
    request.setHeader("Authorization", std::string("Bearer ") + token);
    return request;
  }
};

TEST_F(TokenRepair, RefreshesAndRepeatsOnceWithTheNewToken) {
  ApiRequest request = withToken("/account");
  request.method = "POST";
  request.body = "{\"keep\":1}";
  request.extras.accountId = 7;
  auto outcome = send(request);
  ASSERT_EQ(statusOf(outcome), 200);
  EXPECT_EQ(outcome.value->body, "repaired");
  // The answer belongs to the repeated request, which must have kept the extras of the first.
  EXPECT_EQ(outcome.value->request.extras.accountId, 7);
  EXPECT_EQ(session_.refreshes, 1);
  auto records = requestsFor("/v1/account");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(headerOf(records[1], "Authorization"), "Bearer new-token");
  // The mark that keeps a repeat from being repaired again, should it get a 401 too.
  EXPECT_EQ(headerOf(records[1], kAuthRetriedHeader), "1");
  EXPECT_EQ(headerOf(records[0], kAuthRetriedHeader), "");
  EXPECT_EQ(records[1]["body"], "{\"keep\":1}");
  EXPECT_EQ(records[1]["method"], "POST");
}

TEST_F(TokenRepair, ARequestWhoseSinkHasA401BodyIsNotRepeated) {
  service_.rule({{"path", "/v1/release"}, {"status", 401}, {"body", "denied"}});
  service_.rule({{"path", "/v1/release"}, {"header", {"Authorization", "Bearer new-token"}}, {"body", "release"}});
  service_.rule({{"path", "/v1/empty"}, {"status", 401}});
  service_.rule({{"path", "/v1/empty"}, {"header", {"Authorization", "Bearer new-token"}}, {"body", "release"}});
  const struct {
    const char* path;
    int status;
    std::string sunk;
    std::size_t requests;
  } cases[] = {
      {"/release", 401, "denied", 1},  // the sink has the 401's body: a repeat would add to it
      {"/empty", 200, "release", 2},   // nothing reached the sink: repaired as any request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    session_.reset();
    // A repaired case leaves new-token in the session, and reset() does not undo that. Signing in
    // again gives each case the same start.
    session_.signIn(7, "old-token");
    std::string sunk;
    ApiRequest request = withToken(c.path);
    request.bodySink = [&](std::string_view chunk) {
      sunk.append(chunk);
      return true;
    };
    auto outcome = send(request);
    EXPECT_EQ(statusOf(outcome), c.status);
    EXPECT_EQ(sunk, c.sunk);
    EXPECT_EQ(requestsFor(std::string("/v1") + c.path).size(), c.requests);
  }
}

TEST_F(TokenRepair, LeavesWhatItCannotRepairAsThe401) {
  struct Case {
    const char* name;
    std::function<ApiRequest()> request;
    std::function<void()> arrange;
    // Zero means that the client gave up after looking at the request or the session. A refused
    // refresh counts 1 with one request sent; a refresh whose token the service rejects counts 1
    // with two sent, and the second 401 is final.
    int refreshes;     // refreshes expected
    std::size_t sent;  // requests the service sees
  };
  Case cases[] = {
      {"a path under /auth/", [] { return withToken("/auth/methods"); }, [] {}, 0, 1},
      {"already repeated",
       [] {
         ApiRequest r = withToken("/account");
         r.setHeader(kAuthRetriedHeader, "1");
         return r;
       },
       [] {}, 0, 1},
      {"made for another account",
       [] {
         ApiRequest r = withToken("/account");
         r.extras.accountId = 8;
         return r;
       },
       [] {}, 0, 1},
      {"the refresh is refused", [] { return withToken("/account"); }, [this] { session_.answer = false; }, 1, 1},
      {"nobody is signed in", [] { return withToken("/account"); }, [this] { session_.signOut(); }, 0, 1},
      {"the repeat gets a 401 too", [] { return withToken("/account"); }, [this] { session_.newToken = "newer-token"; },
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases use the same path and stay recorded, so only the difference counts.
    const std::size_t before = service_.requests().size();
    session_.reset();
    session_.signIn(7, "old-token");
    c.arrange();
    auto outcome = send(c.request());
    EXPECT_EQ(statusOf(outcome), 401);
    EXPECT_EQ(session_.refreshes, c.refreshes);
    EXPECT_EQ(service_.requests().size() - before, c.sent);
  }
}

TEST_F(TokenRepair, ARequestSentWithAnOlderTokenIsRepeatedWithoutARefresh) {
  session_.signIn(7, "new-token");
  auto outcome = send(withToken("/account", "older-token"));
  EXPECT_EQ(statusOf(outcome), 200);
  // The 401 was for a token the session had already replaced, so a refresh would gain nothing.
  EXPECT_EQ(session_.refreshes, 0);
  EXPECT_EQ(requestsFor("/v1/account").size(), 2u);
}

TEST_F(TokenRepair, ConcurrentFailuresShareOneRefresh) {
  // Holds the refresh until both requests have had their 401 and asked for it. Otherwise the first
  // could finish its repair before the second asked, and nothing would be shared.
  session_.callersToWaitFor = 2;
  std::vector<QCoro::Task<testing::Outcome<ApiResponse>>> running;
  for (const char* body : {"{\"n\":1}", "{\"n\":2}"}) {
    ApiRequest request = withToken("/account");
    request.method = "POST";
    request.body = body;
    request.extras.accountId = 7;
    running.push_back(captured(client_->send(request)));
  }
  for (auto& task : running) {
    testing::Outcome<ApiResponse> outcome = QCoro::waitFor(std::move(task));
    ASSERT_EQ(statusOf(outcome), 200);
    EXPECT_EQ(outcome.value->request.extras.accountId, 7);
  }
  EXPECT_EQ(session_.calls, 2);
  EXPECT_EQ(session_.refreshes, 1);
  auto records = requestsFor("/v1/account");
  // Two requests, each sent once with the old token and once with the new.
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> repeatedBodies;
  for (const auto& record : records) {
    if (headerOf(record, kAuthRetriedHeader) != "1") continue;
    EXPECT_EQ(headerOf(record, "Authorization"), "Bearer new-token");
    EXPECT_EQ(record["method"], "POST");
    repeatedBodies.push_back(record["body"]);
  }
  // The repeats may arrive in either order.
  std::sort(repeatedBodies.begin(), repeatedBodies.end());
  EXPECT_EQ(repeatedBodies, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

// The iterator holds a descriptor of its own while it counts. It is included in each count, so it
// cancels out when two are compared.
int openDescriptors() { return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})); }

TEST_F(AppApiClient, ManyRequestsWithCancelsAndACloseAllEndAndLeaveNoDescriptorBehind) {
  service_.rule({{"path", "/v1/fast"}, {"body", "{}"}, {"keepOpen", true}});
  service_.rule({{"path", "/v1/slow"}, {"body", "{}"}, {"bodyDelayMs", 400}});
  // Taken before the first request, while the fixture's service is already running.
  const int before = openDescriptors();
  {
    auto closing = make(service_.routing());
    std::vector<QCoro::Task<testing::Outcome<ApiResponse>>> running;
    std::vector<CancelToken> tokens;
    for (int i = 0; i < 48; ++i) {
      ApiRequest request = at(i % 3 == 0 ? "/slow" : "/fast");
      request.extras.kaloApiDirect = i % 4 == 0;
      if (i % 5 == 0) {
        tokens.emplace_back();
        request.cancelToken = tokens.back();
        // Cancels come between 0 and 315 ms (45 * 7), so they fall before and after the close at
        // 200 ms.
        QTimer::singleShot(i * 7, [token = tokens.back()] { token.cancel(); });
      }
      running.push_back(captured((i % 2 == 0 ? client_.get() : closing.get())->send(std::move(request))));
    }
    // Slow bodies come 400 ms after their head, so slow requests of this client that are still
    // running are cut off halfway.
    QTimer::singleShot(200, [&closing] { closing->close(); });
    int answered = 0;
    int failed = 0;
    for (auto& task : running) {
      testing::Outcome<ApiResponse> outcome = QCoro::waitFor(std::move(task));
      if (outcome.value) {
        ++answered;
      } else {
        ASSERT_TRUE(thrownAs<HttpClientError>(outcome)) << "a request ended with something else";
        ++failed;
      }
    }
    EXPECT_EQ(answered + failed, 48);
    // Both kinds must occur, or the mix would not have tested both ways for a request to end.
    EXPECT_GT(answered, 0);
    EXPECT_GT(failed, 0);
    // Lets go of the connections that the fast answers left open, which would otherwise still
    // count as descriptors.
    client_->close();
  }
  // Objects given to deleteLater() keep their sockets until this event is delivered, so it is sent
  // by hand before counting.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace kalo::app
