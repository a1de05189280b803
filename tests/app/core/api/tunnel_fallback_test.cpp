// The tunnel's retry stage: which failed requests it repeats, and through
// which entry.
#include "app/core/api/api_hosts.h"
#include "app/core/api/interceptors.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::thrownAs;
using Kind = http::Error::Kind;
using Detail = http::Error::Detail;

// An engine that starts at once.
class ReadyEngine final : public TunnelEngine {
 public:
  QCoro::Task<bool> start(std::string, std::vector<int>) override { co_return true; }
  QCoro::Task<> stop() override { co_return; }
};

// Hands out its scripted results in turn (200 when none is left) and keeps
// every request it was given. A request with a body sink first gets the
// next of `bodies` there, as a transfer would hand it what came before its
// end; its answer keeps no body.
class ScriptedAdapter final : public HttpAdapter {
 public:
  // Keeps the request, feeds the sink, then picks the result, in that order. Bytes can therefore
  // reach the sink even when the scripted result is a failure, as in a transfer that breaks off
  // midway.
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    requests.push_back(request);
    if (request.bodySink && !bodies.empty()) {
      const std::string bytes = bodies.front();
      bodies.pop_front();
      // An empty string uses up its turn without calling the sink, which stands for a transfer
      // that ended before its first body byte.
      if (!bytes.empty()) request.bodySink(bytes);
    }
    // With one failure scripted, the repeat lands here and succeeds. Tests rely on this to tell a
    // repeated request from one that was not.
    if (results.empty()) co_return http::Response{200, {}, request.bodySink ? "" : "{}"};
    http::Result next = results.front();
    results.pop_front();
    co_return next;
  }
  void close(bool) override {}
  std::deque<http::Result> results;
  std::deque<std::string> bodies;
  std::vector<ApiRequest> requests;
};

// `nothingSent` says that the request had not gone out when the failure came. In these tests it
// decides whether a method other than GET may be repeated.
http::Error failure(Kind kind, Detail detail, bool nothingSent) {
  return http::Error{kind, "scripted", 0, detail, nothingSent};
}

// Fixture with the retry stage installed in a client over the scripted adapter. One send() shows
// up there as one request, or as two when the stage repeated it.
class TunnelFallback : public ::testing::Test {
 protected:
  // The tunnel's health checks answer when `healthy` says; with
  // `holdChecks` they wait for `checksOpen`.
  TunnelFallback() {
    ServiceTunnel::Options options;
    options.engine = std::make_unique<ReadyEngine>();
    options.health = [this](int) -> QCoro::Task<bool> {
      // Waits on the object `checksOpen` points to at this moment. A test may put a new one in its
      // place only while no check waits on the old one.
      if (holdChecks) co_await *checksOpen;
      co_return healthy;
    };
    tunnel_ = std::make_unique<ServiceTunnel>(std::move(options));
    auto adapter = std::make_unique<ScriptedAdapter>();
    // Borrowed: the client owns the adapter from the next line on.
    adapter_ = adapter.get();
    client_ = std::make_unique<ApiClient>(ApiClientOptions{}, std::move(adapter));
    // The stage keeps using this tunnel. `client_` is declared after `tunnel_` and so is destroyed
    // before it.
    client_->addInterceptor(std::make_shared<TunnelFallbackInterceptor>(client_->handle(), *tunnel_));
  }

  // Needs `healthy` to be true and `holdChecks` false, or the wait would not end with an active
  // entry. The checks answer at once, so the first entry wins.
  void activate() {
    QCoro::waitFor(tunnel_->ensureStarted());
    ASSERT_EQ(tunnel_->activeName(), "msk1");
  }
  testing::Outcome<ApiResponse> send(ApiRequest request) { return runToEnd(client_->send(std::move(request))); }
  static ApiRequest at(const QString& address, const char* method = "GET") {
    ApiRequest request;
    request.url = QUrl(address);
    request.method = method;
    return request;
  }

  testing::InstalledClock clock_;
  bool healthy = true;
  bool holdChecks = false;
  std::unique_ptr<Completion> checksOpen = std::make_unique<Completion>();
  std::unique_ptr<ServiceTunnel> tunnel_;
  ScriptedAdapter* adapter_ = nullptr;
  std::unique_ptr<ApiClient> client_;
};

TEST_F(TunnelFallback, RepeatsOnlyNetworkFailuresOfQualifyingRequests) {
  activate();
  const QString api = "https://" + apiHost() + "/v1/account";
  const QString download = "https://" + downloadHost() + "/releases/manifest.json";
  const QString front = "https://" + frontOrigins()[0].front + "/v1/account";
  const QString check = "https://" + apiHost() + "/v1/subscription/auto/container?directProviderCheck=1";
  // These failures came before anything was sent, so the server cannot have acted on the request
  // and any method may be repeated.
  const http::Error connection = failure(Kind::Transport, Detail::ConnectFailed, true);
  const http::Error connectTimeout = failure(Kind::TimedOut, Detail::ConnectTimeout, true);
  const http::Error tls = failure(Kind::Transport, Detail::TlsFailed, true);
  // From here to the broken answer, the request may have reached the server. Repeating a POST
  // could then carry it out twice, so only GET is repeated.
  const http::Error receiveTimeout = failure(Kind::TimedOut, Detail::ReceiveTimeout, false);
  const http::Error sendTimeout = failure(Kind::TimedOut, Detail::SendTimeout, false);
  const http::Error brokenAnswer = failure(Kind::Transport, Detail::Other, false);
  // Nothing was sent in these last three either, yet they are not network failures. That flag
  // alone is therefore not enough for a repeat.
  const http::Error setup = failure(Kind::Setup, Detail::Other, true);
  const http::Error cancelled = failure(Kind::Cancelled, Detail::Cancelled, true);
  const http::Error closed = failure(Kind::Closed, Detail::Other, true);
  // What a case adds to the request's extras. NotDirect sets the flag to false explicitly, which
  // has to act the same as leaving it unset.
  enum Extra { None, Direct, NotDirect, Deadline, Repeated };
  const struct {
    const char* what;
    QString address;
    const char* method;
    http::Result first;
    Extra extra;
    bool repeated;
  } cases[] = {
      {"GET, connection error", api, "GET", connection, None, true},
      {"POST, connection error", api, "POST", connection, None, true},
      {"POST, connect time-out", api, "POST", connectTimeout, None, true},
      {"POST, TLS handshake failure", api, "POST", tls, None, true},
      {"GET, receive time-out", api, "GET", receiveTimeout, None, true},
      {"POST, receive time-out", api, "POST", receiveTimeout, None, false},
      {"GET, send time-out", api, "GET", sendTimeout, None, true},
      {"PUT, send time-out", api, "PUT", sendTimeout, None, false},
      {"GET, answer broken off", api, "GET", brokenAnswer, None, true},
      {"DELETE, answer broken off", api, "DELETE", brokenAnswer, None, false},
      {"lower-case get, receive time-out", api, "get", receiveTimeout, None, true},
      {"GET, set-up failure", api, "GET", setup, None, false},
      {"GET, cancelled", api, "GET", cancelled, None, false},
      {"GET, closed", api, "GET", closed, None, false},
      {"GET, status 503", api, "GET", http::Response{503, {}, ""}, None, false},
      {"download host", download, "GET", connection, None, true},
      {"front host", front, "GET", connection, None, false},
      {"other host", "https://other.example/x", "GET", connection, None, false},
      {"direct", api, "GET", connection, Direct, false},
      {"direct flag false", api, "GET", connection, NotDirect, true},
      {"with a deadline", api, "GET", connection, Deadline, false},
      {"already repeated", api, "GET", connection, Repeated, false},
      {"provider check", check, "POST", connection, None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each repeat cools an entry; the cooldowns end, an entry is active.
    clock_.clock_.advance(181s);
    // Brings the selection to its end before the request goes out, so the repeat does not depend
    // on a tunnel that is still coming up.
    QCoro::waitFor(tunnel_->ensureStarted());
    ASSERT_TRUE(tunnel_->activeName());
    adapter_->requests.clear();
    // Only the first attempt is scripted and a repeat gets 200. The outcome therefore holds a
    // value exactly when the request was repeated; the row with status 503 ends in an error.
    adapter_->results = {c.first};
    ApiRequest request = at(c.address, c.method);
    if (c.extra == Direct) request.extras.kaloApiDirect = true;
    if (c.extra == NotDirect) request.extras.kaloApiDirect = false;
    if (c.extra == Deadline) request.extras.kaloApiDeadline = WallTime(std::chrono::milliseconds(0));
    if (c.extra == Repeated) request.extras.kaloTunnelRepeated = true;
    const testing::Outcome<ApiResponse> outcome = send(request);
    // An assertion that ends the test, because the second request is read below.
    ASSERT_EQ(adapter_->requests.size(), c.repeated ? 2u : 1u);
    EXPECT_EQ(outcome.value.has_value(), c.repeated);
    if (!c.repeated) continue;
    const ApiRequest& repeat = adapter_->requests[1];
    // The mark keeps the repeat from being repeated in turn; the row "already repeated" sends a
    // request that carries it from the start.
    EXPECT_TRUE(repeat.extras.kaloTunnelRepeated);
    EXPECT_EQ(repeat.url, adapter_->requests[0].url);
    EXPECT_EQ(repeat.method, adapter_->requests[0].method);
  }
}

TEST_F(TunnelFallback, AStreamedRequestIsRepeatedOnlyWhileItsSinkHasNothing) {
  activate();
  const QString download = "https://" + downloadHost() + "/releases/app.bin";
  // The request may have been sent, but it is a GET, so whether it is repeated depends on the sink
  // alone.
  const http::Error dropped = failure(Kind::Transport, Detail::Other, false);  // the connection broke
  const http::Error noConnection = failure(Kind::Transport, Detail::ConnectFailed, true);
  const struct {
    const char* what;
    http::Error first;
    std::string firstBytes;  // what reached the sink before the failure
    bool repeated;
    std::string sunk;
  } cases[] = {
      {"dropped mid-body", dropped, "the first part", false, "the first part"},
      {"dropped before any body byte", dropped, "", true, "the whole file"},
      {"no connection", noConnection, "", true, "the whole file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.clock_.advance(181s);  // the entry cooled by the last repeat is back
    QCoro::waitFor(tunnel_->ensureStarted());
    ASSERT_TRUE(tunnel_->activeName());
    adapter_->requests.clear();
    adapter_->results = {c.first};
    // The second body is for the repeat. Without a repeat it stays in the queue until the next
    // case overwrites it.
    adapter_->bodies = {c.firstBytes, "the whole file"};
    std::string sunk;
    ApiRequest request = at(download);
    request.bodySink = [&sunk](std::string_view chunk) {
      // Chunks are appended, so a repeat after a partial body would show up as the first part
      // followed by the whole file. Bytes already handed over cannot be taken back, which is why
      // such a request must fail instead.
      sunk.append(chunk);
      return true;
    };
    const testing::Outcome<ApiResponse> outcome = send(request);
    EXPECT_EQ(adapter_->requests.size(), c.repeated ? 2u : 1u);
    EXPECT_EQ(sunk, c.sunk);
    if (c.repeated) {
      ASSERT_TRUE(outcome.value);
      // The file went to the sink, so the answer itself carries no body.
      EXPECT_TRUE(outcome.value->body.isEmpty());
    } else {
      const auto error = thrownAs<HttpClientError>(outcome);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->type(), HttpClientError::Type::other);
    }
  }
}

TEST_F(TunnelFallback, TheCarryingEntryIsReportedAndTheRepeatTagsItsOwn) {
  activate();
  adapter_->results = {failure(Kind::Transport, Detail::ConnectFailed, true)};
  ASSERT_TRUE(send(at("https://" + apiHost() + "/v1/account")).value);
  ASSERT_EQ(adapter_->requests.size(), 2u);
  // The first attempt is tagged with the entry that was active when it went out, which is how the
  // stage knows which entry to report as failed.
  EXPECT_EQ(adapter_->requests[0].extras.kaloTunnel, "msk1");
  // msk1 cooled; the new selection was done by the time the repeat went.
  EXPECT_EQ(adapter_->requests[1].extras.kaloTunnel, "pol2");
  EXPECT_EQ(tunnel_->activeName(), "pol2");

  // Other hosts carry no entry.
  ASSERT_TRUE(send(at("https://other.example/x")).value);
  // A successful request to a host the tunnel does not serve, sent while pol2 is active, so the
  // missing tag comes from the host.
  EXPECT_EQ(adapter_->requests.back().extras.kaloTunnel, std::nullopt);
}

TEST_F(TunnelFallback, ARepeatThatFailsPassesItsOwnErrorAndIsNotRepeated) {
  activate();
  // Two different failures, so that the error type shows which one reached the caller. Here it is
  // the connect time-out of the repeat.
  adapter_->results = {failure(Kind::Transport, Detail::ConnectFailed, true),
                       failure(Kind::TimedOut, Detail::ConnectTimeout, true)};
  const auto outcome = send(at("https://" + apiHost() + "/v1/account"));
  EXPECT_EQ(adapter_->requests.size(), 2u);
  const auto error = thrownAs<HttpClientError>(outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), HttpClientError::Type::connectTimeout);
}

TEST_F(TunnelFallback, ADirectRequestWaitsUpToEightSecondsForTheTunnel) {
  // No entry can become active while the checks are held, so the request goes out directly first.
  holdChecks = true;
  for (bool comesUp : {true, false}) {
    SCOPED_TRACE(comesUp ? "the tunnel comes up" : "the tunnel stays down");
    // Clears what the previous pass left: after the first one the tunnel is up, and the second has
    // to begin with it down.
    QCoro::waitFor(tunnel_->stop());
    checksOpen = std::make_unique<Completion>();
    adapter_->requests.clear();
    adapter_->results = {failure(Kind::Transport, Detail::ConnectFailed, true)};
    // The outer optional tells whether the request has ended, the inner outcome how it ended.
    std::optional<testing::Outcome<ApiResponse>> outcome;
    runDetached("a request", [&]() -> QCoro::Task<> {
      outcome = co_await testing::captured(client_->send(at("https://" + apiHost() + "/v1/account")));
    });
    EXPECT_EQ(adapter_->requests.size(), 1u);
    // No tag, since no entry was active. The failure is therefore not blamed on one, and the stage
    // waits for the tunnel instead.
    EXPECT_FALSE(adapter_->requests[0].extras.kaloTunnel);
    clock_.clock_.advance(7s);
    EXPECT_FALSE(outcome);
    // At 7 s the tunnel is still within the wait, so the request is repeated through it. In the
    // other pass the wait runs out at 8 s and the first failure is passed on.
    if (comesUp) checksOpen->finish();
    clock_.clock_.advance(1s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(adapter_->requests.size(), comesUp ? 2u : 1u);
    EXPECT_EQ(outcome->value.has_value(), comesUp);
  }
  // The last pass leaves its checks waiting. They are finished here, before the fixture destroys
  // the completion they wait on.
  checksOpen->finish();
}

}  // namespace
}  // namespace kalo::app
