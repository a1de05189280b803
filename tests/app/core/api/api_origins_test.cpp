// The origin choice in virtual time: scripted hosts behind the race client
// and behind the client itself, every wait on the app clock.
#include "app/core/api/api_origins.h"

#include "app/core/api/api_hosts.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;

const QString kVersionBody = R"({"api_version":"3","min_supported_app_version":""})";

// How a scripted host answers: after `delayMs` on the app clock, with a
// status and a body, or with a transport failure.
struct Answer {
  int delayMs = 0;
  int status = 200;
  QString body = kVersionBody;
  std::optional<http::Error> failure{};
  std::string sunk{};  // handed to a request's body sink before the end
};

http::Error connectFailure() {
  return http::Error{http::Error::Kind::Transport, "no route", 0, http::Error::Detail::ConnectFailed, true};
}
http::Error readTimeout() {
  http::Error e{http::Error::Kind::TimedOut, "read timed out", 0, http::Error::Detail::ReceiveTimeout, false};
  return e;
}

// Answers by host (and for requests of the API client by path too) and
// records every request.
class ScriptedAdapter final : public HttpAdapter {
 public:
  explicit ScriptedAdapter(VirtualClock& clock) : clock_(clock) {}
  std::function<Answer(const ApiRequest&)> script;
  std::vector<ApiRequest> seen;

  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    seen.push_back(request);
    const Answer answer = script(request);
    if (answer.delayMs > 0) {
      const bool ran =
          co_await clock_.sleep(std::chrono::milliseconds(answer.delayMs), request.cancelToken.value_or(CancelToken()));
      if (!ran) co_return http::Error{http::Error::Kind::Cancelled, "cancelled", 0, http::Error::Detail::Cancelled};
    }
    if (request.bodySink && !answer.sunk.empty()) request.bodySink(answer.sunk);
    if (answer.failure) co_return *answer.failure;
    co_return http::Response{answer.status, {}, answer.body.toStdString()};
  }
  void close(bool) override {}

 private:
  VirtualClock& clock_;
};

class ApiOriginsTest : public ::testing::Test {
 protected:
  ApiOriginsTest() {
    AppClock::install(&clock_);
    auto probes = std::make_unique<ScriptedAdapter>(clock_);
    probes_ = probes.get();
    probes_->script = [this](const ApiRequest& r) { return hostAnswers_[r.url.host()]; };
    raceClient_ = std::make_shared<ApiClient>(ApiClientOptions{}, std::move(probes));

    ApiClientOptions options;
    options.baseUrl = apiBaseUrl();
    options.validateStatus = [](int status) { return status > 0 && status < 600; };
    auto requests = std::make_unique<ScriptedAdapter>(clock_);
    requests_ = requests.get();
    requests_->script = [this](const ApiRequest& r) {
      auto found = requestAnswers_.find(r.url.host());
      return found == requestAnswers_.end() ? Answer{0, 200, "{}"} : found->second(r);
    };
    client_ = std::make_unique<ApiClient>(std::move(options), std::move(requests));
    origins_ = std::make_shared<ApiOrigins>(raceClient_, apiHosts(), client_->handle(), clock_, ending_);
    client_->addInterceptor(origins_);
    for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{};
  }
  ~ApiOriginsTest() override {
    clock_.advance(60s);  // every race and probe ends
    AppClock::install(nullptr);
  }

  static QString api() { return apiHosts()[0]; }
  static QString front1() { return apiHosts()[1]; }
  static QString front2() { return apiHosts()[2]; }

  // Sends a request without moving the clock: its outcome once it ends.
  std::shared_ptr<std::optional<Outcome<ApiResponse>>> begin(ApiRequest request) {
    auto outcome = std::make_shared<std::optional<Outcome<ApiResponse>>>();
    [](QCoro::Task<ApiResponse> task, std::shared_ptr<std::optional<Outcome<ApiResponse>>> out) -> QCoro::Task<> {
      *out = co_await testing::captured(std::move(task));
    }(client_->send(std::move(request)), outcome);
    return outcome;
  }
  // Sends a request and moves the clock on 1 ms at a time until it ends.
  Outcome<ApiResponse> send(ApiRequest request, std::int64_t* tookMs = nullptr) {
    auto outcome = begin(std::move(request));
    const std::int64_t start = clock_.monotonicMs();
    while (!outcome->has_value() && clock_.monotonicMs() - start < 40'000) clock_.advance(1ms);
    if (tookMs != nullptr) *tookMs = clock_.monotonicMs() - start;
    EXPECT_TRUE(outcome->has_value());
    return outcome->value_or(Outcome<ApiResponse>{});
  }
  Outcome<ApiResponse> get(const QString& path = "/account", std::int64_t* tookMs = nullptr) {
    ApiRequest request;
    request.url = QUrl(path);
    return send(std::move(request), tookMs);
  }
  // The host of the last request the client sent.
  QString servedBy() const { return requests_->seen.empty() ? QString() : requests_->seen.back().url.host(); }
  std::size_t probesTo(const QString& host) const {
    return static_cast<std::size_t>(std::count_if(probes_->seen.begin(), probes_->seen.end(),
                                                  [&](const ApiRequest& r) { return r.url.host() == host; }));
  }

  VirtualClock clock_;
  ScriptedAdapter* probes_ = nullptr;
  ScriptedAdapter* requests_ = nullptr;
  std::shared_ptr<ApiClient> raceClient_;
  CancelToken ending_;  // the app's end
  std::unique_ptr<ApiClient> client_;
  std::shared_ptr<ApiOrigins> origins_;
  std::map<QString, Answer> hostAnswers_;
  std::map<QString, std::function<Answer(const ApiRequest&)>> requestAnswers_;
};

TEST_F(ApiOriginsTest, TheApiHostWinsWhenEveryHostAnswersWithin200Ms) {
  for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{150};
  ASSERT_TRUE(get().value);
  EXPECT_EQ(servedBy(), api());
  EXPECT_EQ(requests_->seen.back().url.path(), "/v1/account");
  EXPECT_EQ(requests_->seen.back().extras.kaloApiOriginal->host(), api());
  EXPECT_EQ(probesTo(front2()), 0u);  // its probe would have started at 400 ms
}

TEST_F(ApiOriginsTest, FrontHost1WinsAt200MsWhenTheApiHostIsDown) {
  hostAnswers_[api()] = Answer{0, 0, "", connectFailure()};
  std::int64_t took = 0;
  ASSERT_TRUE(get("/account", &took).value);
  EXPECT_EQ(servedBy(), front1());
  EXPECT_EQ(took, 200);
}

TEST_F(ApiOriginsTest, ProbesStillRunningAreCancelledOnceAHostWins) {
  hostAnswers_[api()] = Answer{500};
  hostAnswers_[front1()] = Answer{5000};  // started at 200 and 400 ms, still running at 500 ms
  hostAnswers_[front2()] = Answer{5000};
  ASSERT_TRUE(get().value);
  EXPECT_EQ(servedBy(), api());
  ASSERT_EQ(probes_->seen.size(), 3u);
  for (const ApiRequest& probe : probes_->seen) {
    EXPECT_TRUE(probe.cancelToken && probe.cancelToken->isCancelled()) << probe.url.host().toStdString();
  }
}

TEST_F(ApiOriginsTest, TheAimedRequestKeepsItsAddressAndConnectsWithinFourSeconds) {
  hostAnswers_[api()] = Answer{0, 503};
  ASSERT_TRUE(get("/items/7?view=full&n=2").value);
  const ApiRequest& aimed = requests_->seen.back();
  EXPECT_EQ(aimed.url.toString(), "https://" + front1() + "/v1/items/7?view=full&n=2");
  EXPECT_EQ(aimed.connectTimeout, 4000ms);  // of the 15 s left, at most 4 s to connect
  ASSERT_TRUE(aimed.receiveTimeout);
  EXPECT_GT(*aimed.receiveTimeout, 14000ms);
}

TEST_F(ApiOriginsTest, OnlyAVersionOfTextsWins) {
  hostAnswers_[api()] = Answer{0, 200, R"({"api_version":3,"min_supported_app_version":""})"};
  hostAnswers_[front1()] = Answer{0, 503};
  ASSERT_TRUE(get().value);
  EXPECT_EQ(servedBy(), front2());
}

TEST_F(ApiOriginsTest, NoHostGivesNoVerifiedOrigin) {
  for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{0, 404, "{}"};
  auto outcome = get();
  auto error = testing::thrownAs<HttpClientError>(outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), HttpClientError::Type::connection);
  EXPECT_EQ(error->message(), kNoVerifiedOrigin);
  EXPECT_TRUE(requests_->seen.empty());

  // Hosts that never answer: the choice gives up after 9.9 s.
  for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{30'000};
  std::int64_t took = 0;
  EXPECT_EQ(testing::thrownAs<HttpClientError>(get("/account", &took))->message(), kNoVerifiedOrigin);
  EXPECT_EQ(took, 9900);
}

TEST_F(ApiOriginsTest, KeepsTheWinner30SecondsThenRacesAgain) {
  ASSERT_TRUE(get().value);
  const std::size_t probes = probes_->seen.size();
  clock_.advance(29'000ms);
  ASSERT_TRUE(get().value);
  EXPECT_EQ(probes_->seen.size(), probes);
  clock_.advance(1'001ms);
  ASSERT_TRUE(get().value);
  EXPECT_GT(probes_->seen.size(), probes);
}

TEST_F(ApiOriginsTest, ProviderChecksAndOtherRequestsRaceApart) {
  hostAnswers_[api()] = Answer{100};
  ApiRequest check;
  check.url = QUrl("/subscription/auto/container?directProviderCheck=1");
  ApiRequest plain;
  plain.url = QUrl("/account");
  auto first = begin(check);
  auto second = begin(plain);
  while (!first->has_value() || !second->has_value()) clock_.advance(1ms);
  EXPECT_EQ(probesTo(api()), 2u);
  ASSERT_EQ(probes_->seen.size(), 2u);
  EXPECT_EQ(probes_->seen[0].extras.kaloApiDirect, true);
  EXPECT_EQ(probes_->seen[1].extras.kaloApiDirect, false);
}

TEST_F(ApiOriginsTest, RepeatsOnlyWhatIsSafeToRepeat) {
  struct Case {
    const char* name;
    std::string method;
    http::Error failure;
    bool repeated;
    std::string sunk = "";  // what reached the request's body sink before the failure
  };
  for (const Case& c : {
           Case{"PostReadTimeout", "POST", readTimeout(), false},
           Case{"PostConnectFailure", "POST", connectFailure(), true},
           Case{"GetReadTimeout", "GET", readTimeout(), true},
           Case{"GetReadTimeoutWithABodySunk", "GET", readTimeout(), false, "part"},
       }) {
    SCOPED_TRACE(c.name);
    requests_->seen.clear();
    clock_.advance(31s);  // no cached winner
    requestAnswers_[api()] = [c](const ApiRequest&) { return Answer{0, 0, "", c.failure, c.sunk}; };
    ApiRequest request;
    request.method = c.method;
    request.url = QUrl("/chat/message");
    if (!c.sunk.empty()) request.bodySink = [](std::string_view) { return true; };
    Outcome<ApiResponse> outcome = send(request);
    EXPECT_EQ(outcome.value.has_value(), c.repeated);
    ASSERT_EQ(requests_->seen.size(), c.repeated ? 2u : 1u);
    if (c.repeated) {
      EXPECT_NE(requests_->seen[1].url.host(), api());
      EXPECT_TRUE(requests_->seen[1].extras.kaloApiRetry);
    }
    // The failed host is no longer the cached winner: the next request
    // races again, or goes to the repeat's winner.
    const std::size_t probes = probes_->seen.size();
    requestAnswers_.erase(api());
    ASSERT_TRUE(get().value);
    if (c.repeated) {
      EXPECT_EQ(probes_->seen.size(), probes);
      EXPECT_EQ(servedBy(), front1());
    } else {
      EXPECT_GT(probes_->seen.size(), probes);
    }
  }
}

TEST_F(ApiOriginsTest, TheRepeatKeepsTheFirstDeadline) {
  // The first attempt fails after 14 s: the repeat has 1 s left in all.
  requestAnswers_[api()] = [](const ApiRequest&) { return Answer{14'000, 0, "", connectFailure()}; };
  requestAnswers_[front1()] = [](const ApiRequest&) { return Answer{0, 200, "{}"}; };
  ASSERT_TRUE(get().value);
  ASSERT_EQ(requests_->seen.size(), 2u);
  const ApiRequest& repeat = requests_->seen[1];
  EXPECT_EQ(repeat.url.host(), front1());
  EXPECT_GT(repeat.receiveTimeout->count(), 0);
  EXPECT_LE(repeat.receiveTimeout->count(), 1000);
  EXPECT_LE(repeat.connectTimeout->count(), 1000);
  EXPECT_EQ(repeat.extras.kaloApiDeadline, requests_->seen[0].extras.kaloApiDeadline);

  // Past the deadline nothing is repeated.
  clock_.advance(31s);
  requests_->seen.clear();
  requestAnswers_[api()] = [](const ApiRequest&) { return Answer{15'000, 0, "", connectFailure()}; };
  EXPECT_TRUE(testing::thrownAs<HttpClientError>(get()));
  EXPECT_EQ(requests_->seen.size(), 1u);
}

TEST_F(ApiOriginsTest, RequestsNotForTheApiPassUnchanged) {
  for (const char* address : {"https://user@"
                              "api.kalo-brio.invalid/v1/account",
                              "https://other.example/v1/account", "https://api.kalo-brio.invalid/v2/account",
                              "https://api.kalo-brio.invalid:8443/v1/a"}) {
    SCOPED_TRACE(address);
    QUrl url(QString::fromLatin1(address));
    if (url.host() == QLatin1String("api.kalo-brio.invalid")) url.setHost(api());
    requests_->seen.clear();
    const std::size_t probes = probes_->seen.size();
    ApiRequest request;
    request.url = url;
    ASSERT_TRUE(send(request).value);
    EXPECT_EQ(requests_->seen.back().url, url);
    EXPECT_EQ(probes_->seen.size(), probes);
  }
}

TEST_F(ApiOriginsTest, ACancelWhileTheHostIsChosenEndsTheRequestAtOnce) {
  for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{5'000};
  CancelToken cancel;
  ApiRequest request;
  request.url = QUrl("/account");
  request.cancelToken = cancel;
  auto outcome = begin(request);
  clock_.advance(100ms);
  cancel.cancel();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(testing::thrownAs<HttpClientError>(**outcome)->type(), HttpClientError::Type::cancelled);
}

// As the app ends: its end is announced while a race runs, one probe
// waiting for its answer and two for their start. The request ends while
// the client still lives, and nothing stays suspended or keeps the chooser
// alive once the client goes.
TEST_F(ApiOriginsTest, TheAppsEndEndsTheRaceAndItsProbesWhileTheClientLives) {
  for (const QString& host : apiHosts()) hostAnswers_[host] = Answer{5'000};
  ApiRequest request;
  request.url = QUrl("/account");
  auto outcome = begin(request);
  clock_.advance(100ms);
  ASSERT_EQ(probes_->seen.size(), 1u);
  const ApiRequest probe = probes_->seen[0];

  ending_.cancel();
  EXPECT_TRUE(probe.cancelToken && probe.cancelToken->isCancelled());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(testing::thrownAs<HttpClientError>(**outcome)->message(), kNoVerifiedOrigin);
  EXPECT_EQ(probes_->seen.size(), 1u);  // the waiting probes never went out

  // A request after the end races no more.
  auto later = begin(request);
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ(testing::thrownAs<HttpClientError>(**later)->message(), kNoVerifiedOrigin);
  EXPECT_EQ(probes_->seen.size(), 1u);

  const std::weak_ptr<ApiOrigins> origins = origins_;
  origins_.reset();
  client_.reset();
  EXPECT_TRUE(origins.expired()) << "a probe or the race still holds the chooser";
  EXPECT_EQ(raceClient_.use_count(), 1);
}

}  // namespace
}  // namespace kalo::app
