/*
 * Drives the Auto profile client against a scripted HTTP service in virtual time and compares what
 * it sends, how long it waits and what it returns or throws. A test puts its answers on service_
 * with rule() or dropped(), builds a client with api() and runs one call through get(), which
 * advances the clock until the task ends. The request watch notes every send, including tries that
 * do not reach the service, while the service's own records show what arrived. FakeMeasurements
 * and FakeLearning stand at the client's two optional inputs and keep what they were handed. Rules
 * go on the service before the call they are to answer.
 */
#include "app/features/android_auto/connection/auto_profile_api.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_client.h"
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/load/load_hint_source.h"
#include "app/features/android_auto/quality/route_measurements.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::thrownAs;

constexpr char kPath[] = "/v1/subscription/auto";
constexpr std::int64_t kAccountId = 42;
constexpr char kToken[] = "aGVhZA.cGF5bG9hZA.c2lnbg";
// Has to equal kaloRouteRevision in kProfile, because the tests compare the parsed meta and the
// learning directory with it.
constexpr char kRevision[] = "0123456789abcdef01234567";
// The id kProfile lists under the tag "de-1", so a hint for it can be written by tag.
constexpr char kRouteId[] = "aaaaaaaaaaaaaaaaaaaaaaaa";
// Absent from the routes of kProfile, so a learned hint with this id finds no tag and stays out of
// the core's text.
constexpr char kOtherRouteId[] = "bbbbbbbbbbbbbbbbbbbbbbbb";

// A profile that takes part in load learning, with one route under the tag
// "de-1"; spaced as no encoder would write it, so a copy shows.
const std::string kProfile =
    R"({ "outbounds" : [ {"tag":"de-1", "type":"vless"} ], "route": {"final":"de-1"},
  "meta": {"kaloRuntime":"00112233445566778899aabb", "kaloLoadQuality": true,
           "kaloRouteRevision":"0123456789abcdef01234567",
           "kaloRoutes": {"de-1": {"routeId":"aaaaaaaaaaaaaaaaaaaaaaaa", "tech":"vless", "country":"DE"}}},
  "note": "Gr\u00fc\u00dfe" })";
// The smallest answer these tests accept as a profile: its outbounds list is not empty. Without a
// meta block it has no routes or revision for hints to refer to.
const std::string kPlainProfile = R"({"outbounds":[{"tag":"direct","type":"direct"}]})";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds one scripted answer for kPath. With times at 0 the limit is left out and the rule goes on
// answering, so one rule can serve a whole loop; a positive value ends it after that many
// requests.
nlohmann::json rule(int status, const Headers& headers = {}, const std::string& body = {}, int times = 0) {
  nlohmann::json rule = {{"path", kPath}, {"status", status}, {"body", body}};
  // Headers travel as a list of pairs, since an object would merge a name given twice and the
  // repeated header cases need both. Starting from an array also makes an empty set go out as []
  // instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  rule["headers"] = list;
  if (times > 0) rule["times"] = times;
  return rule;
}
// A request that reaches the service but gets no answer. The service still counts it, unlike a
// refused connection.
nlohmann::json dropped(int times = 0) {
  nlohmann::json rule = {{"path", kPath}, {"drop", true}};
  if (times > 0) rule["times"] = times;
  return rule;
}

class FakeMeasurements final : public RouteMeasurements {
 public:
  explicit FakeMeasurements(std::optional<std::string> route) : route_(std::move(route)) {}
  QCoro::Task<std::optional<std::string>> preferred(std::int64_t accountId) override {
    // Noted before the wait, so a lookup that comes too late still shows that it was asked for.
    asked.push_back(accountId);
    // Suspends the lookup while the client's own time limit runs. The late case does not complete
    // it during the call, so the request can go out only if the client gives up waiting.
    if (hold != nullptr) co_await *hold;
    co_return route_;
  }
  void profile(std::int64_t accountId, const std::string& text) override { profiles.emplace_back(accountId, text); }

  Completion* hold = nullptr;  // the answer waits for it
  std::vector<std::int64_t> asked;
  std::vector<std::pair<std::int64_t, std::string>> profiles;

 private:
  std::optional<std::string> route_;
};

// Learning that answers without delay from a preset list and keeps the directory and ticket of
// each call, so a test can check what the client took from the meta block and the headers.
class FakeLearning final : public LoadHintSource {
 public:
  struct Call {
    std::int64_t accountId;
    std::optional<LoadDirectory> directory;
    std::optional<std::string> ticket;
  };
  QCoro::Task<std::vector<Json>> profile(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                         std::optional<std::string> ticket) override {
    calls.push_back({accountId, std::move(directory), std::move(ticket)});
    // Answers with a copy, leaving hints intact for the test to compare with the finished profile.
    std::vector<Json> answer = hints;
    co_return answer;
  }
  QCoro::Task<std::vector<Json>> globalHints(std::int64_t, std::optional<LoadDirectory>,
                                             std::optional<std::string>) override {
    // No probe hints, which is why the finished profile must have an empty probe list and no such
    // member in its text.
    co_return std::vector<Json>{};
  }

  std::vector<Json> hints;
  std::vector<Call> calls;
};

class AutoProfileApiTest : public testing::InstalledClock, public testing::StandinApiTest {
 protected:
  // The constructor body runs after the member initialisers, so watch_ already exists here
  // although it is declared at the end of the class.
  AutoProfileApiTest() { apiClient().addInterceptor(watch_); }

  ApiClient& apiClient() { return providers_.read(appApiClientProvider); }
  // The id and token given here are the ones expected back in the request's extras and its
  // Authorization header, and in the calls to the measurements and learning.
  static AuthAuthenticated session() {
    return AuthAuthenticated(LoginMethod::email, Account{kAccountId, QStringLiteral("a@example.org"), true, false},
                             QString::fromLatin1(kToken), QStringLiteral("refresh"));
  }
  // Each call makes a new profile client over the same ApiClient, so the watch sees the requests
  // of all of them. A null argument leaves that input out.
  std::unique_ptr<AutoProfileApi> api(RouteMeasurements* measurements = nullptr, LoadHintSource* learning = nullptr) {
    return std::make_unique<AutoProfileApi>(apiClient(), measurements, learning, clock_);
  }
  // Runs `task` to its end, the app clock moving on only while no request
  // is on its way.
  template <class T>
  Outcome<T> drive(QCoro::Task<T> task) {
    // The 120 s are virtual. The longest retry series here waits 2 + 4 + 8 + 12 = 26 s, so it fits
    // with room to spare.
    return testing::driveInVirtualTime(clock_, *watch_, std::move(task), std::chrono::milliseconds(120s));
  }

  Outcome<AutoProfile> get(AutoProfileApi& api) { return drive(api.get(session())); }

  // The waits between the requests since `from`, in milliseconds.
  std::vector<std::int64_t> waitsSince(std::size_t from) const {
    std::vector<std::int64_t> waits;
    // `from` is the number of sends before the call, hence the index of its first request.
    // Starting one later keeps the gap to the previous case out: sends at 1000, 3000 and 7000 ms
    // give {2000, 4000}, and a single send gives an empty list.
    for (std::size_t i = from + 1; i < watch_->sentAt.size(); ++i) {
      waits.push_back(watch_->sentAt[i] - watch_->sentAt[i - 1]);
    }
    return waits;
  }
  // Counts what arrived at the service. Refused connections appear in watch_->sentAt but not here,
  // so two refusals give one wait and a count of 0.
  std::size_t requestCount() { return requestsFor(kPath).size(); }

  // Shared because the API clients take it as an interceptor while the fixture goes on reading it;
  // one test adds it to a second client as well.
  std::shared_ptr<testing::RequestWatch> watch_ = std::make_shared<testing::RequestWatch>(clock_);
};

AutoAccessError accessErrorOf(const Outcome<AutoProfile>& outcome) {
  std::optional<AutoAccessError> error = thrownAs<AutoAccessError>(outcome);
  if (!error) {
    // Records the failure without leaving the test, since a function that returns a value cannot
    // use FAIL(). The error returned below lets the caller's comparisons run on.
    ADD_FAILURE() << "did not fail with an AutoAccessError";
    return AutoAccessError([] { return QStringLiteral("none"); }, false);
  }
  return *error;
}

TEST_F(AutoProfileApiTest, SendsTheCapabilitiesTokenAndPreferredRoute) {
  struct Case {
    const char* name;
    bool withMeasurements;
    std::optional<std::string> preferred;
    bool late = false;  // the route comes after the request went out
  };
  const Case cases[] = {
      {"no measurements", false, std::nullopt},
      {"no preferred route", true, std::nullopt},
      {"a preferred route", true, std::string(kOtherRouteId)},
      {"a preferred route too late", true, std::string(kOtherRouteId), true},
  };
  // Without a limit on its use, this one rule answers all four cases.
  service_.rule(rule(200, {}, kPlainProfile));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMeasurements measurements(c.preferred);
    Completion hold;
    if (c.late) measurements.hold = &hold;
    auto client = api(c.withMeasurements ? &measurements : nullptr);
    const std::int64_t start = clock_.monotonicMs();
    Outcome<AutoProfile> outcome = get(*client);
    ASSERT_TRUE(outcome.value);
    // The lookup is waited for 1.5 s at most; the clock moves a second at a time.
    EXPECT_GE(watch_->sentAt.back() - start, c.late ? 1500 : 0);
    // A timer due at 1500 ms may be noticed only at the 2000 ms step, hence the range. In the
    // other cases both bounds are 0, so the request must leave before any virtual time passes.
    EXPECT_LE(watch_->sentAt.back() - start, c.late ? 2000 : 0);
    // One expected value for both the request header and the profile's preferredRoute(): the
    // profile must report the route that was actually sent, so one that came too late appears in
    // neither.
    const std::optional<std::string> sent = c.late ? std::nullopt : c.preferred;

    nlohmann::json record = onlyRequestTo(kPath);
    EXPECT_EQ(record["method"], "GET");
    EXPECT_EQ(record["query"], "");
    EXPECT_EQ(headerOf(record, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(headerOf(record, "X-KALO-Auto-Capabilities"), "awg31-v1, ss-v1, route-info-v1, load-v1");
    EXPECT_EQ(headerOf(record, "X-KALO-Preferred-Route"), sent);
    EXPECT_EQ(watch_->sent.back().extras.accountId, kAccountId);

    EXPECT_EQ(outcome.value->preferredRoute(), sent);
    EXPECT_EQ(outcome.value->profile(), kPlainProfile);  // nothing added without learning
    EXPECT_EQ(outcome.value->source(), kPlainProfile);
    if (c.withMeasurements) {
      EXPECT_EQ(measurements.asked, std::vector<std::int64_t>{kAccountId});
      ASSERT_EQ(measurements.profiles.size(), 1u);
      EXPECT_EQ(measurements.profiles[0], std::make_pair(kAccountId, kPlainProfile));
    }
  }
}

// Follows one answer through the whole path: headers become the term, interval and ticket, the
// meta block becomes the learning directory, and the learned hints come back both as data and
// inside the core's text.
TEST_F(AutoProfileApiTest, BuildsTheProfileFromTheAnswerAndTheLearnedHints) {
  service_.rule(rule(200,
                     {{"subscription-userinfo", "upload=10; download=20; total=1000; expire=1767225600"},
                      {"profile-update-interval", "12"},
                      {"x-kalo-load-ticket", "ticket-7"}},
                     kProfile));
  FakeLearning learning;
  const Json hint = {{"revision", kRevision}, {"networkContext", "wifi:home"},
                     {"routeId", kRouteId},   {"until", 1'700'021'600},
                     {"bps", 5'000'000},      {"direction", "download"}};
  // Checks that the two outputs differ: this hint stays in loadHints(), which goes by route id,
  // but is missing from the written text, which needs a tag.
  const Json untagged = {{"revision", kRevision},    {"networkContext", "wifi:home"},
                         {"routeId", kOtherRouteId}, {"until", 1'700'021'600},
                         {"bps", 7'000'000},         {"direction", "upload"}};
  learning.hints = {hint, untagged};
  auto client = api(nullptr, &learning);

  Outcome<AutoProfile> outcome = get(*client);
  ASSERT_TRUE(outcome.value);
  const AutoProfile& profile = *outcome.value;
  EXPECT_EQ(profile.expiresAt(), 1'767'225'600);
  EXPECT_EQ(profile.updateInterval(), std::chrono::seconds(12h));
  EXPECT_EQ(profile.source(), kProfile);  // byte for byte
  EXPECT_FALSE(profile.containerTicket());
  EXPECT_FALSE(profile.preferredRoute());
  EXPECT_EQ(profile.loadHints(), learning.hints);  // by route id, as they go into the request line
  EXPECT_TRUE(profile.loadProbeHints().empty());
  EXPECT_EQ(profile.meta().revision, kRevision);
  ASSERT_EQ(profile.meta().routes.count("de-1"), 1u);
  EXPECT_EQ(profile.meta().routes.at("de-1").country, QStringLiteral("DE"));

  ASSERT_EQ(learning.calls.size(), 1u);
  EXPECT_EQ(learning.calls[0].accountId, kAccountId);
  EXPECT_EQ(learning.calls[0].ticket, "ticket-7");
  ASSERT_TRUE(learning.calls[0].directory);
  EXPECT_EQ(learning.calls[0].directory->revision(), kRevision);

  // The core's text carries the hint by route tag, the untagged one left out.
  std::optional<Json> written = decodeJson(profile.profile());
  ASSERT_TRUE(written);
  // Comparing the dumped text also fixes the member order. The revision is gone, routeId has
  // become route with the tag "de-1", and direction now comes before bps.
  EXPECT_EQ(
      (*written)["meta"]["kaloLoadHints"].dump(),
      R"([{"networkContext":"wifi:home","route":"de-1","until":1700021600,"direction":"download","bps":5000000}])");
  EXPECT_FALSE((*written)["meta"].contains("kaloLoadProbeHints"));
  (*written)["meta"].erase("kaloLoadHints");
  // With the added member erased, the rest is compared as decoded values, because writing the
  // hints in encodes the text again and loses its spacing.
  EXPECT_EQ(*written, *decodeJson(kProfile));  // nothing else changed
}

// The grammar allows numbers of any size; members only passed on keep one
// beyond a double as it is written.
TEST_F(AutoProfileApiTest, ANumberBeyondADoubleIsHandedOnAsWritten) {
  // The oversized numbers sit in an outbound, in the route block and inside a route of the meta
  // block, with both signs and both spellings of the exponent. That covers members that are passed
  // on and one inside a block the client itself reads.
  const std::string huge =
      R"({"outbounds":[{"tag":"de-1","type":"vless","mtu":1E400}],"route":{"weight":-2.5e999},
  "meta":{"kaloRuntime":"00112233445566778899aabb","kaloLoadQuality":true,
          "kaloRouteRevision":"0123456789abcdef01234567",
          "kaloRoutes":{"de-1":{"routeId":"aaaaaaaaaaaaaaaaaaaaaaaa","tech":"vless","weight":1e400}}}})";
  const Json hint = {{"networkContext", "wifi:home"},
                     {"routeId", kRouteId},
                     {"until", 1'700'021'600},
                     {"bps", 5'000'000},
                     {"direction", "download"}};
  // Without hints the text is handed on unchanged. With hints it is decoded and written again,
  // which is where a number kept as a double would lose its value or spelling.
  for (const bool hinted : {false, true}) {
    SCOPED_TRACE(hinted ? "with load hints written in" : "as it came");
    service_.rule(rule(200, {}, huge));
    FakeMeasurements measurements(std::nullopt);
    FakeLearning learning;
    if (hinted) learning.hints = {hint};
    auto client = api(&measurements, &learning);
    Outcome<AutoProfile> outcome = get(*client);
    // Reports the parser's own message first; the plain assertion after it would only say that
    // there is no value.
    if (std::optional<ApiBodyError> error = thrownAs<ApiBodyError>(outcome)) FAIL() << error->what();
    ASSERT_TRUE(outcome.value);
    const AutoProfile& profile = *outcome.value;
    EXPECT_EQ(profile.source(), huge);
    ASSERT_EQ(measurements.profiles.size(), 1u);
    EXPECT_EQ(measurements.profiles[0].second, huge);
    EXPECT_EQ(profile.meta().revision, kRevision);
    ASSERT_EQ(learning.calls.size(), 1u);
    EXPECT_TRUE(learning.calls[0].directory);
    // The key has to be found in a text that holds such numbers too. The hint ends 21,600 s, or
    // six hours, after the time passed in.
    EXPECT_TRUE(profile.runtimeKey(1'700'000'000));
    if (!hinted) {
      EXPECT_EQ(profile.profile(), huge);
      continue;
    }
    // Written again with the hints, the literals keep their spelling.
    const std::string& written = profile.profile();
    EXPECT_NE(written.find(R"("mtu":1E400)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("weight":-2.5e999)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("weight":1e400)"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("kaloLoadHints":[{"networkContext":"wifi:home","route":"de-1")"), std::string::npos)
        << written;
  }
}

TEST_F(AutoProfileApiTest, GatewayErrorsAndAConnectionFailureAreTriedAgainOnTheAppClock) {
  // The endings connection and lost both arrive as HttpClientError and are told apart by its type;
  // unavailable is an AutoAccessError.
  enum class Ends { profile, unavailable, connection, lost };
  struct Case {
    const char* name;
    int refusals;                       // connection failures before the service is reached
    // The rule added last answers first and gives way once its count is used up. The list 200, 504
    // once, 502 once therefore plays as 502, 504, 200.
    std::vector<nlohmann::json> rules;  // oldest first
    std::vector<std::int64_t> waitsMs;
    std::size_t served;  // requests the service saw
    Ends ends;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  // A series has at most five tries, 2, 4, 8 and 12 s apart. A retry-after of up to 15 s leaves
  // those waits as they are, while 20 s ends the call at once; either value is passed on in the
  // error. A connection failure gets one more try and uses up a place in the series, so a refusal
  // followed by 503s reaches the service four times. A 500 is not tried again.
  const Case cases[] = {
      {"503 with retry-after 20", 0, {rule(503, {{"retry-after", "20"}})}, {}, 1, Ends::unavailable, 20s},
      {"503 five times", 0, {rule(503)}, {2000, 4000, 8000, 12000}, 5, Ends::unavailable},
      {"five 504s with retry-after 15, the limit",
       0,
       {rule(504, {{"retry-after", "15"}})},
       {2000, 4000, 8000, 12000},
       5,
       Ends::unavailable,
       15s},
      {"502 and 504, then a profile",
       0,
       {rule(200, {}, kPlainProfile), rule(504, {}, {}, 1), rule(502, {}, "bad gateway", 1)},
       {2000, 4000},
       3,
       Ends::profile},
      {"500 is final", 0, {rule(500)}, {}, 1, Ends::unavailable},
      {"a connection failure, then a profile", 1, {rule(200, {}, kPlainProfile)}, {2000}, 1, Ends::profile},
      {"two connection failures", 2, {}, {2000}, 0, Ends::connection},
      {"a connection failure, then 503s", 1, {rule(503)}, {2000, 4000, 8000, 12000}, 4, Ends::unavailable},
      // A connection lost after the request went out is not a connection
      // failure: the call ends with it.
      {"an answer lost on the way", 0, {rule(200, {}, kPlainProfile), dropped(1)}, {}, 1, Ends::lost},
  };
  // Assigned anew while a call is running, so that one client can be refused first and reach the
  // service on its next try.
  http::TestRouting switchable;
  std::unique_ptr<ApiClient> flaky = client(switchable);
  // The same watch as on the usual client, so the sends of both land in one list and waitsSince()
  // works for either.
  flaky->addInterceptor(watch_);
  auto direct = api();
  AutoProfileApi refusedFirst(*flaky, nullptr, nullptr, clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const nlohmann::json& r : c.rules) service_.rule(r);
    // Both records grow from case to case, so each case measures from where they stand now.
    const std::size_t before = requestCount();
    const std::size_t from = watch_->sentAt.size();
    int failures = 0;
    switchable = refusedRouting();
    // Opens the way to the service after the given number of failures. With one refusal the second
    // try gets through; with two the call has already used its only repeat. With none the count
    // starts past 0 and does not match, and the case uses the direct client anyway.
    watch_->onFailure = [&] {
      if (++failures == c.refusals) switchable = service_.routing();
    };

    Outcome<AutoProfile> outcome = get(c.refusals > 0 ? refusedFirst : *direct);
    // The callback refers to variables of this turn of the loop and must not outlive it.
    watch_->onFailure = nullptr;
    EXPECT_EQ(waitsSince(from), c.waitsMs);
    EXPECT_EQ(requestCount() - before, c.served);
    switch (c.ends) {
      case Ends::profile: EXPECT_TRUE(outcome.value); break;
      case Ends::connection:
      case Ends::lost: {
        std::optional<HttpClientError> error = thrownAs<HttpClientError>(outcome);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->type(),
                  c.ends == Ends::connection ? HttpClientError::Type::connection : HttpClientError::Type::other);
        break;
      }
      case Ends::unavailable: {
        AutoAccessError error = accessErrorOf(outcome);
        EXPECT_EQ(error.message(), QStringLiteral("Авто-режим временно недоступен. Попробуйте позже."));
        EXPECT_FALSE(error.inactive());
        EXPECT_EQ(error.retryAfter(), c.retryAfter);
        break;
      }
    }
  }
}

TEST_F(AutoProfileApiTest, FetchRetriesOnlyTransportErrorsOnce) {
  using Type = HttpClientError::Type;
  struct Case {
    Type type;
    bool retried;
  };
  // A refused connection, the three timeouts and a cancelled request get a second try; a failed
  // handshake, a bad response, a closed client and any other failure do not. The answer lost on
  // the way in the test above ends at once because it is of type other.
  const Case cases[] = {
      {Type::connection, true},     {Type::connectTimeout, true}, {Type::sendTimeout, true},
      {Type::receiveTimeout, true}, {Type::cancelled, true},      {Type::tlsHandshake, false},
      {Type::badResponse, false},   {Type::closed, false},        {Type::other, false},
  };
  auto client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::vector<std::int64_t> sentAt;
    // Kept in a named variable because a coroutine lambda reaches its captures through the closure
    // object, which has to live until the task ends.
    auto send = [&]() -> QCoro::Task<ApiResponse> {
      sentAt.push_back(clock_.monotonicMs());
      // Only the first try fails, so a second entry in sentAt means that a retry took place and
      // its distance from the first is the wait.
      if (sentAt.size() == 1) throw HttpClientError(c.type, "failed", ApiRequest{});
      co_return ApiResponse{200, {}, "{}", {}};
    };
    Outcome<ApiResponse> outcome = drive(client->fetch(send));
    if (c.retried) {
      ASSERT_TRUE(outcome.value);
      EXPECT_EQ(outcome.value->status, 200);
      ASSERT_EQ(sentAt.size(), 2u);
      EXPECT_EQ(sentAt[1] - sentAt[0], 2000);
    } else {
      EXPECT_TRUE(thrownAs<HttpClientError>(outcome));
      EXPECT_EQ(sentAt.size(), 1u);
    }
  }
  // Another failure of the sender ends the series at once.
  int sent = 0;
  auto failing = [&]() -> QCoro::Task<ApiResponse> {
    ++sent;
    throw std::runtime_error("no request");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself before there was a task to carry it.
    co_return ApiResponse{};
  };
  EXPECT_TRUE(thrownAs<std::runtime_error>(drive(client->fetch(failing))));
  EXPECT_EQ(sent, 1);
}

TEST_F(AutoProfileApiTest, RefusalsAndMissingProfilesBecomeAccessErrors) {
  // Telegram stands for an exception type of its own. The others are all AutoAccessError and
  // differ in message, with inactive() true for a 403 alone.
  enum class Ends { telegram, inactive, access, profile, unavailable };
  struct Case {
    const char* name;
    int status;
    std::string body;
    Headers headers;
    Ends ends;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  // A 409 asks for the Telegram login only when detail is exactly that text in an object. A 200
  // needs a non-empty outbounds list; an empty body counts as unavailable instead of a bad
  // profile. Retry-after is held between 5 and 3600 s, so 3 becomes 5 and 7200 becomes 3600, while
  // a date gives none. The 403 carries the header too, yet its error has no waiting time.
  const Case cases[] = {
      {"409 telegram login", 409, R"({"detail":"telegram_login_required"})", {}, Ends::telegram},
      {"409 another detail", 409, R"({"detail":"device_limit"})", {{"retry-after", "30"}}, Ends::unavailable, 30s},
      {"409 detail not a text", 409, R"({"detail":{"code":"telegram_login_required"}})", {}, Ends::unavailable},
      {"409 a list", 409, R"(["telegram_login_required"])", {}, Ends::unavailable},
      {"409 without a body", 409, "", {}, Ends::unavailable},
      {"403", 403, R"({"detail":"inactive"})", {{"retry-after", "30"}}, Ends::inactive},
      {"401", 401, R"({"detail":"token"})", {}, Ends::access},
      {"200 with empty outbounds", 200, R"({"outbounds":[]})", {}, Ends::profile},
      {"200 without outbounds", 200, R"({"route":{}})", {}, Ends::profile},
      {"200 with outbounds not a list", 200, R"({"outbounds":{"tag":"x"}})", {}, Ends::profile},
      {"200 a list", 200, R"([{"outbounds":[{}]}])", {}, Ends::profile},
      {"200 with outbounds beyond a double", 200, R"({"outbounds":1E400})", {}, Ends::profile},
      {"200 without a body", 200, "", {{"retry-after", "60"}}, Ends::unavailable, 60s},
      {"500 retry-after 3", 500, "", {{"retry-after", "3"}}, Ends::unavailable, 5s},
      {"500 retry-after 7200", 500, "", {{"retry-after", "7200"}}, Ends::unavailable, 3600s},
      {"429 retry-after blanks and sign", 429, "", {{"retry-after", " +120 "}}, Ends::unavailable, 120s},
      {"500 retry-after a date", 500, "", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, Ends::unavailable},
      {"404", 404, "{}", {}, Ends::unavailable},
      {"302", 302, "", {{"location", "https://example.org/"}}, Ends::unavailable},
  };
  setCurrentLang(AppLang::en);
  auto client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.rule(rule(c.status, c.headers, c.body));
    Outcome<AutoProfile> outcome = get(*client);
    // Exactly one request: none of these statuses starts a retry, not even a 429 or 500 with a
    // short retry-after.
    onlyRequestTo(kPath);
    if (c.ends == Ends::telegram) {
      EXPECT_TRUE(thrownAs<TelegramLoginRequired>(outcome));
      // This error is not an AutoAccessError, so the checks below do not apply to it.
      continue;
    }
    AutoAccessError error = accessErrorOf(outcome);
    EXPECT_EQ(error.inactive(), c.ends == Ends::inactive);
    EXPECT_EQ(error.retryAfter(), c.retryAfter);
    switch (c.ends) {
      case Ends::inactive: EXPECT_EQ(error.message(), QStringLiteral("Your subscription is inactive.")); break;
      case Ends::access:
        EXPECT_EQ(error.message(), QStringLiteral("Couldn't check your access. Please try again."));
        break;
      case Ends::profile: EXPECT_EQ(error.message(), QStringLiteral("Couldn't load the Auto mode profile.")); break;
      case Ends::unavailable:
        EXPECT_EQ(error.message(), QStringLiteral("Auto mode is temporarily unavailable. Please try again later."));
        break;
      // Already handled above; the label keeps the switch complete over the enum.
      case Ends::telegram: break;
    }
  }
  // The message follows the language of the moment.
  setCurrentLang(AppLang::ru);
  // One rule and one client serve both languages below, so only the current language can change
  // the message.
  service_.rule(rule(403));
  EXPECT_EQ(accessErrorOf(get(*client)).message(), QStringLiteral("Подписка неактивна."));
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(accessErrorOf(get(*client)).message(), QStringLiteral("订阅未激活。"));
}

TEST_F(AutoProfileApiTest, ABodyThatIsNotJsonFailsAsABodyError) {
  FakeMeasurements measurements(std::nullopt);
  FakeLearning learning;
  auto client = api(&measurements, &learning);
  // The two statuses whose body decides the outcome. Text that cannot be parsed must surface as a
  // body error in both, not as an access error.
  for (int status : {200, 409}) {
    SCOPED_TRACE(status);
    service_.rule(rule(status, {}, "<html>busy</html>"));
    EXPECT_TRUE(thrownAs<ApiBodyError>(get(*client)));
    onlyRequestTo(kPath);
  }
  // The body is parsed before anything is passed on, so neither input hears of an unreadable
  // answer.
  EXPECT_TRUE(measurements.profiles.empty());
  EXPECT_TRUE(learning.calls.empty());
}

TEST_F(AutoProfileApiTest, ReadsTheTermAndTheIntervalFromTheHeaders) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::int64_t> expiresAt;
    std::optional<seconds> interval;
  };
  // The term is taken from 1 to 8,640,000,000,000 inclusive; outside that range, or if unreadable,
  // there is none. The interval counts whole hours, with 500 cut to 168 and zero, negative or
  // fractional values ignored. In the pending state a retry-after takes its place, held between 15
  // and 600 s: 5 becomes 15 and 1000 becomes 600. Without that header, or in another state, the
  // hours apply again.
  const Case cases[] = {
      {"no headers", {}, std::nullopt, std::nullopt},
      {"expire 0", {{"subscription-userinfo", "upload=0; download=0; total=0; expire=0"}}, std::nullopt, std::nullopt},
      {"expire within range", {{"subscription-userinfo", "upload=1; expire=1800000000; total=5"}}, 1'800'000'000, {}},
      {"expire first item, blanks", {{"subscription-userinfo", " expire = 1 "}}, 1, std::nullopt},
      {"expire at the upper end", {{"subscription-userinfo", "expire=8640000000000"}}, 8'640'000'000'000, {}},
      {"expire above the upper end", {{"subscription-userinfo", "expire=8640000000001"}}, std::nullopt, {}},
      {"expire beyond 64 bits", {{"subscription-userinfo", "expire=99999999999999999999"}}, std::nullopt, {}},
      {"no expire item", {{"subscription-userinfo", "upload=1; download=2; total=3"}}, std::nullopt, {}},
      {"expire not a number", {{"subscription-userinfo", "expire=never"}}, std::nullopt, {}},
      {"an item ending in expire", {{"subscription-userinfo", "noexpire=5"}}, std::nullopt, {}},
      {"interval 0", {{"profile-update-interval", "0"}}, std::nullopt, std::nullopt},
      {"interval 2", {{"profile-update-interval", "2"}}, std::nullopt, hours(2)},
      {"interval 168", {{"profile-update-interval", "168"}}, std::nullopt, hours(168)},
      {"interval 500", {{"profile-update-interval", "500"}}, std::nullopt, hours(168)},
      {"interval negative", {{"profile-update-interval", "-3"}}, std::nullopt, std::nullopt},
      {"interval a fraction", {{"profile-update-interval", "1.5"}}, std::nullopt, std::nullopt},
      {"pending, retry-after 5",
       {{"x-kalo-awg-state", "pending"}, {"retry-after", "5"}, {"profile-update-interval", "2"}},
       std::nullopt,
       seconds(15)},
      {"pending, retry-after 1000", {{"x-kalo-awg-state", "pending"}, {"retry-after", "1000"}}, std::nullopt, 600s},
      {"pending, retry-after 60", {{"x-kalo-awg-state", "pending"}, {"retry-after", "60"}}, std::nullopt, 60s},
      {"pending without retry-after",
       {{"x-kalo-awg-state", "pending"}, {"profile-update-interval", "2"}},
       std::nullopt,
       hours(2)},
      {"ready with retry-after",
       {{"x-kalo-awg-state", "ready"}, {"retry-after", "60"}, {"profile-update-interval", "2"}},
       std::nullopt,
       hours(2)},
      {"retry-after alone", {{"retry-after", "60"}}, std::nullopt, std::nullopt},
  };
  auto client = api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.rule(rule(200, c.headers, kPlainProfile));
    Outcome<AutoProfile> outcome = get(*client);
    onlyRequestTo(kPath);
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->expiresAt(), c.expiresAt);
    EXPECT_EQ(outcome.value->updateInterval(), c.interval);
  }
}

TEST_F(AutoProfileApiTest, AHeaderSentTwiceFailsTheCall) {
  struct Case {
    const char* name;
    int status;
    const char* header;
    std::vector<std::string> values;
  };
  // Equal values are refused like different ones, and names match whatever their case. The 503
  // would normally be tried again, but its unreadable retry-after ends the call first.
  const Case cases[] = {
      {"subscription-userinfo", 200, "subscription-userinfo", {"expire=1800000000", "expire=1900000000"}},
      {"the same value twice", 200, "profile-update-interval", {"2", "2"}},
      {"x-kalo-load-ticket in other cases", 200, "X-Kalo-Load-Ticket", {"a", "b"}},
      {"x-kalo-awg-state", 200, "x-kalo-awg-state", {"pending", "ready"}},
      {"retry-after of a profile", 200, "retry-after", {"5", "6"}},
      {"retry-after of a refusal", 500, "retry-after", {"5", "6"}},
      {"retry-after of a gateway error", 503, "retry-after", {"5", "60"}},
  };
  FakeMeasurements measurements(std::nullopt);
  FakeLearning learning;
  auto client = api(&measurements, &learning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    for (const std::string& value : c.values) headers.emplace_back(c.header, value);
    // The full profile is used for a 200 because it takes part in load learning, so the empty call
    // lists checked at the end show that the header error came first.
    service_.rule(rule(c.status, headers, c.status == 200 ? kProfile : ""));
    EXPECT_TRUE(thrownAs<RepeatedHeaderError>(get(*client)));
    onlyRequestTo(kPath);  // no retry either
  }
  // Nothing was handed on from an answer it could not read.
  EXPECT_TRUE(measurements.profiles.empty());
  EXPECT_TRUE(learning.calls.empty());
}

}  // namespace
}  // namespace kalo::app
