// The survey of a quality node over real TLS against the stand-in service:
// what it accepts, what it refuses and how early, its times, and its own
// direct connection.
#include "app/core/async/detached.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "common/crypto/sha256.h"
#include "common/service_hosts.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>

namespace kalo::app {

// Internal here; found by argument lookup for the type's namespace.
static void PrintTo(const SurveySample& sample, std::ostream* out) {
  *out << "{ok " << sample.ok << ", ms " << sample.ms << ", bytes " << sample.bytes << ", transferMs "
       << sample.transferMs << "}";
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kNode = "node-1." + std::string(hosts::kQualityDomains[0]);
const std::string kOtherNode = "node-2." + std::string(hosts::kQualityDomains[1]);
constexpr char kPath[] = "/.well-known/kalo-quality-v1";
// Longer than any survey here takes when it works.
constexpr int kWaitMs = 5'000;

// The survey object as documented: byte i is i mod 256.
std::string documentedObject() {
  std::string out;
  for (int i = 0; i < 32'768; ++i) out.push_back(static_cast<char>(static_cast<unsigned char>(i % 256)));
  return out;
}

json surveyRule(json fields) {
  fields["path"] = kPath;
  fields["host"] = kNode;
  return fields;
}

class QualitySurvey : public ::testing::Test {
 protected:
  QualitySurvey()
      : service_({{kNode, "127.0.0.61"}, {kOtherNode, "127.0.0.62"}}),
        // The survey never goes through the API client: any use of it fails.
        client_(testing::failingClient("the survey went through the API client")),
        io_(*client_, {}, QualityIoOptions{.surveyRouting = &service_.routing()}) {}

  // The stand-in serves the object whose digest is the default one.
  static bool genuineIsDefault() { return hosts::kSurveyDigest == hosts::defaults::kSurveyDigest; }

  SurveySample survey(QualityIo& io, CancelToken token = {}) {
    testing::Outcome<SurveySample> outcome = testing::runToEnd(io.survey(kNode, std::move(token)));
    EXPECT_FALSE(outcome.error) << "the survey threw";
    return outcome.value.value_or(SurveySample{true, -1, -1, -1});
  }
  SurveySample survey(CancelToken token = {}) { return survey(io_, std::move(token)); }

  // Starts a survey that the test ends: the sample lands in the result.
  std::shared_ptr<std::optional<SurveySample>> start(CancelToken token) {
    auto result = std::make_shared<std::optional<SurveySample>>();
    runDetached("survey", [this, result, token]() -> QCoro::Task<> { *result = co_await io_.survey(kNode, token); });
    return result;
  }
  bool requestArrived() { return !service_.requestsTo(kNode).empty(); }

  testing_support::StandinService service_;
  std::unique_ptr<ApiClient> client_;
  QualityIo io_;
};

TEST(SurveyObject, TheDefaultDigestIsThatOfTheDocumentedObject) {
  EXPECT_EQ(crypto::sha256Hex(documentedObject()), hosts::defaults::kSurveyDigest);
}

TEST_F(QualitySurvey, TheGenuineObjectPassesWithAndWithoutALength) {
  if (!genuineIsDefault()) GTEST_SKIP() << "this build expects another survey object";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    service_.surveyObject(kNode, chunked);
    const SurveySample sample = survey();
    EXPECT_TRUE(sample.ok);
    EXPECT_EQ(sample.bytes, 32'768);
    EXPECT_GE(sample.ms, 1);
    EXPECT_GE(sample.transferMs, 1);
  }
  EXPECT_EQ(service_.requestsTo(kNode).size(), 2u);
}

TEST_F(QualitySurvey, SendsExactlyItsTwoHeadersDirectly) {
  if (!genuineIsDefault()) GTEST_SKIP() << "this build expects another survey object";
  service_.surveyObject(kNode);
  // A proxy from the environment would see the connection.
  testing_support::Listener proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxyUrl.c_str(), 1);
  const SurveySample sample = survey();
  for (const char* name : names) ::unsetenv(name);

  EXPECT_TRUE(sample.ok);
  EXPECT_EQ(proxy.connections(), 0);
  const std::vector<json> sent = service_.requestsTo(kNode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], kPath);
  EXPECT_EQ(sent[0]["query"], "");
  // Besides what HTTP itself carries (the host and curl's "accept: */*").
  std::set<std::pair<std::string, std::string>> headers;
  for (const json& header : sent[0]["headers"]) {
    QString name = QString::fromStdString(header[0].get<std::string>()).toLower();
    if (name != u"host" && name != u"accept") headers.emplace(name.toStdString(), header[1].get<std::string>());
  }
  EXPECT_EQ(headers, (std::set<std::pair<std::string, std::string>>{{"accept-encoding", "identity"},
                                                                    {"cache-control", "no-cache"}}));
}

TEST_F(QualitySurvey, AnythingButTheGenuineObjectFailsWithNothing) {
  const struct {
    const char* what;
    json rule;
  } cases[] = {
      {"a content length of 32767", {{"surveyBytes", 32'767}}},
      {"a content length of 32769", {{"surveyBytes", 32'769}}},
      {"a chunked body of 32767 bytes", {{"surveyBytes", 32'767}, {"chunked", true}}},
      {"a chunked body of 32769 bytes", {{"surveyBytes", 32'769}, {"chunked", true}}},
      {"another object of the same size", {{"surveyBytes", 32'767}, {"extraBodyBytes", 1}}},
      {"the object deflated", {{"surveyBytes", 32'768}, {"deflate", true}, {"chunked", true}}},
      {"a redirect to another node",
       {{"status", 301},
        {"surveyBytes", 32'768},
        {"headers", json::array({json::array({"Location", "https://" + kOtherNode + kPath})})}}},
      {"status 203 with the object", {{"status", 203}, {"surveyBytes", 32'768}}},
      {"a dropped connection", {{"drop", true}}},
  };
  // The genuine object elsewhere, in case a redirect were followed.
  service_.rule({{"host", kOtherNode}, {"path", kPath}, {"surveyBytes", 32'768}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.rule(surveyRule(c.rule));
    const SurveySample sample = survey();
    EXPECT_FALSE(sample.ok);
    EXPECT_EQ(sample.bytes, 0);
    EXPECT_EQ(sample.transferMs, 0);
    EXPECT_GE(sample.ms, 0);
    EXPECT_LE(sample.ms, QualityIo::kMaxSampleMs);
  }
  EXPECT_EQ(service_.requestsTo(kNode).size(), std::size(cases));
  EXPECT_TRUE(service_.requestsTo(kOtherNode).empty());
}

TEST_F(QualitySurvey, AWrongHeadOrAnOverlongBodyEndsTheDownloadAtOnce) {
  // The stand-in holds back the rest for longer than the survey may take.
  const struct {
    const char* what;
    json rule;
  } cases[] = {
      {"a content length of 32767", {{"surveyBytes", 32'767}}},
      {"a redirect", {{"status", 301}, {"surveyBytes", 32'768}}},
      {"bytes past the object", {{"surveyBytes", 40'000}, {"chunked", true}, {"bodyDelayAt", 32'769}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json rule = c.rule;
    rule["bodyDelayMs"] = 3'000;
    service_.rule(surveyRule(rule));
    QElapsedTimer taken;
    taken.start();
    const SurveySample sample = survey();
    EXPECT_LT(taken.elapsed(), 1'500);
    EXPECT_FALSE(sample.ok);
    EXPECT_EQ(sample.bytes, 0);
  }
}

TEST_F(QualitySurvey, ACancelInTheBodyClosesTheConnectionAtOnce) {
  // Half the object at once, the rest only after the survey would have ended.
  service_.rule(surveyRule({{"surveyBytes", 32'768}, {"bodyDelayAt", 16'384}, {"bodyDelayMs", 5'000}}));
  CancelToken token;
  auto result = start(token);
  ASSERT_TRUE(testing::runUntil([&] { return requestArrived(); }, kWaitMs));
  // Lets the head and the first half reach the survey.
  testing::runUntil([&] { return result->has_value(); }, 100);
  ASSERT_FALSE(result->has_value());
  QElapsedTimer sinceCancel;
  sinceCancel.start();
  token.cancel();
  ASSERT_TRUE(testing::runUntil([&] { return result->has_value(); }, kWaitMs));
  EXPECT_LT(sinceCancel.elapsed(), 1'000);
  EXPECT_FALSE((*result)->ok);
  EXPECT_EQ((*result)->bytes, 0);
  EXPECT_EQ((*result)->transferMs, 0);

  // A token cancelled before the start: no connection at all.
  const std::size_t connections = service_.connectionsTo(kNode).size();
  CancelToken cancelled;
  cancelled.cancel();
  const SurveySample sample = survey(cancelled);
  EXPECT_FALSE(sample.ok);
  EXPECT_EQ(sample.bytes, 0);
  EXPECT_EQ(service_.connectionsTo(kNode).size(), connections);
}

TEST_F(QualitySurvey, HeadAndBodyAreTimedApart) {
  if (!genuineIsDefault()) GTEST_SKIP() << "this build expects another survey object";
  service_.rule(surveyRule({{"surveyBytes", 32'768}, {"delayMs", 200}, {"bodyDelayMs", 200}}));
  QElapsedTimer taken;
  taken.start();
  const SurveySample sample = survey();
  const std::int64_t total = taken.elapsed();
  ASSERT_TRUE(sample.ok);
  // The stand-in's timers may fire a little early.
  EXPECT_GE(sample.ms, 150);
  EXPECT_GE(sample.transferMs, 150);
  // Each span counts only its own part.
  EXPECT_LE(sample.ms + sample.transferMs, total + 1);
}

// The reported times on a clock that moves only when the test moves it.
class QualitySurveyTimes : public QualitySurvey {
 protected:
  QualitySurveyTimes() { AppClock::install(&clock_); }
  ~QualitySurveyTimes() override { AppClock::install(nullptr); }

  VirtualClock clock_;
};

TEST_F(QualitySurveyTimes, AnImmediateFailureIsZeroAndASuccessNeverIs) {
  // Nothing listens where the node is routed.
  const http::TestRouting refused{{kNode + ":443:127.0.0.1:" + std::to_string(testing_support::closedPort())},
                                  service_.caFile()};
  QualityIo unreachable(*client_, {}, QualityIoOptions{.surveyRouting = &refused});
  EXPECT_EQ(survey(unreachable), (SurveySample{false, 0, 0, 0}));

  if (!genuineIsDefault()) GTEST_SKIP() << "this build expects another survey object";
  service_.surveyObject(kNode);
  EXPECT_EQ(survey(), (SurveySample{true, 1, 32'768, 1}));
}

TEST_F(QualitySurveyTimes, AFailureReportsTheTimeUntilIt) {
  const struct {
    std::chrono::milliseconds after;
    std::int64_t ms;
  } cases[] = {{3ms, 3}, {20'000ms, QualityIo::kMaxSampleMs}};
  // The head is held back; the survey ends when the test cancels it.
  service_.rule(surveyRule({{"surveyBytes", 32'768}, {"delayMs", 5'000}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const std::size_t before = service_.requestsTo(kNode).size();
    CancelToken token;
    auto result = start(token);
    ASSERT_TRUE(testing::runUntil([&] { return service_.requestsTo(kNode).size() > before; }, kWaitMs));
    clock_.advance(c.after);
    token.cancel();
    ASSERT_TRUE(testing::runUntil([&] { return result->has_value(); }, kWaitMs));
    EXPECT_EQ(**result, (SurveySample{false, c.ms, 0, 0}));
  }
}

}  // namespace
}  // namespace kalo::app
