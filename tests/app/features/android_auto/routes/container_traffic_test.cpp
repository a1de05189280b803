/*
 * Feeds hand-made engine statistics to `ContainerTraffic` and checks its two answers: which route
 * has proved to carry traffic, and whether a chosen route needs a health check. `observe` measures
 * counters against the first frame of the same epoch, so a test sends a baseline before the frame
 * that matters. `retryReport` allows a report to be handed out again, up to a limit.
 * `needsHealthCheck` keeps a baseline of its own and runs on the time passed in, and
 * `failedHealthCheck` counts failures until that baseline is renewed. The object keeps state
 * between calls, so each scenario builds a new one.
 */
#include "app/features/android_auto/routes/container_traffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::app {
namespace {

// Frames and connections both use this revision by default, so they match unless a test changes
// one side.
const std::string kRevision(24, 'a');
const std::string kRoute(24, '1');
const std::string kOther(24, '2');

// Without a selected route the connection is in automatic mode; with one it is manual. Frames name
// routes by tag, and the tag list here turns "proxy" into `kRoute` and "other" into `kOther`.
ContainerConnection connectionWith(std::optional<ContainerRoute> selected = std::nullopt) {
  AutoProfile::Fields fields;
  fields.profile = "{}";
  fields.meta.revision = kRevision;
  return ContainerConnection{AutoProfile(std::move(fields)),
                             "ticket",
                             "box",
                             1,
                             {{"proxy", kRoute}, {"other", kOther}},
                             std::move(selected),
                             std::nullopt,
                             std::nullopt,
                             0};
}

// One statistics frame of the engine: its routes as (tag, rx, tx).
struct Row {
  // The counters are Json, not integers, so a row can carry a float such as 9000.0, which an
  // integer field would turn into a valid counter.
  std::string tag;
  Json rx;
  Json tx;
};
// Returns an optional because a poll without statistics is passed to `observe` as nullopt.
std::optional<Json> frame(std::int64_t sampledMs, std::vector<Row> rows, const std::string& epoch = "e1",
                          const std::string& revision = kRevision) {
  Json routes = Json::array();
  for (const Row& row : rows) routes.push_back(Json{{"tag", row.tag}, {"rxBytes", row.rx}, {"txBytes", row.tx}});
  return Json{{"routeRevision", revision}, {"epoch", epoch}, {"sampledMs", sampledMs}, {"routes", routes}};
}

using Report = std::optional<std::pair<std::string, std::optional<std::int64_t>>>;

TEST(ContainerTraffic, ReportsTheFirstRouteWithTwoWayTraffic) {
  const ContainerConnection connection = connectionWith();
  // A route passes when it received at least 4096 bytes and sent something since the baseline:
  // 4195 - 100 = 4095 fails, 4196 - 100 = 4096 passes. A rate is added only from 131072 bytes and
  // 500 ms on: 131072 * 8 bits over 0.5 s is 2097152 bit/s. Ten billion bytes in 0.5 s would be
  // 160 Gbit/s and is cut to 10.
  const struct {
    const char* what;
    std::vector<std::optional<Json>> frames;
    Report report;  // of the last frame
  } cases[] = {
      {"4095 bytes down", {frame(0, {{"proxy", 100, 10}}), frame(1000, {{"proxy", 4195, 20}})}, std::nullopt},
      {"4096 bytes down",
       {frame(0, {{"proxy", 100, 10}}), frame(1000, {{"proxy", 4196, 20}})},
       std::pair{kRoute, std::optional<std::int64_t>()}},
      {"download without upload", {frame(0, {{"proxy", 0, 10}}), frame(1000, {{"proxy", 900'000, 10}})}, std::nullopt},
      {"131071 bytes: no rate",
       {frame(0, {{"proxy", 0, 0}}), frame(1000, {{"proxy", 131'071, 5}})},
       std::pair{kRoute, std::optional<std::int64_t>()}},
      {"499 ms: no rate",
       {frame(0, {{"proxy", 0, 0}}), frame(499, {{"proxy", 131'072, 5}})},
       std::pair{kRoute, std::optional<std::int64_t>()}},
      {"131072 bytes over 500 ms",
       {frame(0, {{"proxy", 0, 0}}), frame(500, {{"proxy", 131'072, 5}})},
       std::pair{kRoute, std::optional<std::int64_t>(2'097'152)}},
      {"a rate above 10 Gbit/s is clamped",
       {frame(0, {{"proxy", 0, 0}}), frame(500, {{"proxy", 10'000'000'000LL, 5}})},
       std::pair{kRoute, std::optional<std::int64_t>(10'000'000'000LL)}},
      {"an epoch's first frame only sets baselines", {frame(0, {{"proxy", 900'000, 900}})}, std::nullopt},
      {"a new epoch starts afresh",
       {frame(0, {{"proxy", 0, 0}}), frame(1000, {{"proxy", 900'000, 900}}, "e2")},
       std::nullopt},
      {"a tag seen later in the epoch counts from zero",
       {frame(0, {{"other", 0, 0}}), frame(1000, {{"other", 0, 0}, {"proxy", 5000, 1}})},
       std::pair{kRoute, std::optional<std::int64_t>()}},
      {"another revision is ignored",
       {frame(0, {{"proxy", 0, 0}}), frame(1000, {{"proxy", 900'000, 900}}, "e1", std::string(24, 'b'))},
       std::nullopt},
      {"no statistics", {frame(0, {{"proxy", 0, 0}}), std::nullopt}, std::nullopt},
      {"a tag of no route", {frame(0, {{"nope", 0, 0}}), frame(1000, {{"nope", 900'000, 900}})}, std::nullopt},
      {"counters as floats", {frame(0, {{"proxy", 0, 0}}), frame(1000, {{"proxy", 9000.0, 9.0}})}, std::nullopt},
      {"the first passing row wins",
       {frame(0, {{"other", 0, 0}, {"proxy", 0, 0}}), frame(1000, {{"other", 5000, 1}, {"proxy", 5000, 1}})},
       std::pair{kOther, std::optional<std::int64_t>()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ContainerTraffic traffic(0);
    Report last;
    // Each answer overwrites the one before, so only the last frame's report is compared.
    for (const auto& f : c.frames) last = traffic.observe(f, connection);
    EXPECT_EQ(last, c.report);
  }
}

TEST(ContainerTraffic, AProfileWithoutARevisionMatchesNoFrame) {
  ContainerConnection connection = connectionWith();
  AutoProfile::Fields fields = connection.profile.fields();
  fields.meta.revision.reset();
  connection.profile = AutoProfile(std::move(fields));
  // Both sides now lack a revision. Two absent values would compare as equal, so this makes sure
  // absence is not taken for a match.
  Json first = *frame(0, {{"proxy", 0, 0}});
  first.erase("routeRevision");
  // Growth of 200000 bytes down and 100 up would earn a report with a rate if the frame were
  // accepted.
  Json second = *frame(1'000, {{"proxy", 200'000, 100}});
  second.erase("routeRevision");
  ContainerTraffic traffic(0);
  EXPECT_FALSE(traffic.observe(first, connection));
  EXPECT_FALSE(traffic.observe(second, connection));
}

TEST(ContainerTraffic, HandsOutAReportAtMostThreeTimes) {
  const ContainerConnection connection = connectionWith();
  ContainerTraffic traffic(0);
  ASSERT_FALSE(traffic.observe(frame(0, {{"proxy", 0, 0}}), connection));
  std::int64_t rx = 0;
  // Each call adds 5000 to both counters, more than the 4096 needed, so a refusal can only come
  // from the report limit. Braces evaluate from left to right, so the second `rx` is already the
  // raised value.
  const auto next = [&] { return traffic.observe(frame(1000, {{"proxy", rx += 5000, rx}}), connection); };
  EXPECT_TRUE(next());
  EXPECT_FALSE(next()) << "once until a retry";
  // Two retries bring the second and third report; the retry after the loop finds the limit
  // reached.
  for (int retry = 0; retry < 2; ++retry) {
    traffic.retryReport();
    EXPECT_TRUE(next());
  }
  traffic.retryReport();
  EXPECT_FALSE(next()) << "three reports in all";
}

TEST(ContainerTraffic, AManualRouteUploadingIntoSilenceAsksForAHealthCheck) {
  ContainerRoute manual;
  manual.routeId = kRoute;
  const ContainerConnection connection = connectionWith(manual);
  ContainerTraffic traffic(0);
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 10}}), connection, 0));  // the baseline
  // Download stays at 100 while upload grows, which is the silence looked for. The frame's own
  // time stays 0 throughout, so the wait is measured with the last argument.
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 50}}), connection, 59'999));
  EXPECT_TRUE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 60}}), connection, 60'000));
  // The yes at 60'000 started the wait again: this is only 59'999 ms after it, and the next call
  // completes the minute.
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 70}}), connection, 119'999));
  EXPECT_TRUE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 80}}), connection, 120'000));
  // Upload that stopped growing asks for nothing.
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 100, 80}}), connection, 500'000));
  // Download that moved starts a new baseline.
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 101, 90}}), connection, 500'000));
  // Counted from the baseline that the moved download set at 500'000, not from the last yes at
  // 120'000.
  EXPECT_FALSE(traffic.needsHealthCheck(frame(0, {{"proxy", 101, 95}}), connection, 559'999));
  EXPECT_TRUE(traffic.needsHealthCheck(frame(0, {{"proxy", 101, 99}}), connection, 560'000));

  // In automatic mode, never.
  ContainerTraffic automatic(0);
  const ContainerConnection auto_ = connectionWith();
  EXPECT_FALSE(automatic.needsHealthCheck(frame(0, {{"proxy", 100, 10}}), auto_, 0));
  EXPECT_FALSE(automatic.needsHealthCheck(frame(0, {{"proxy", 100, 99}}), auto_, 600'000));
}

TEST(ContainerTraffic, TwoFailedProbesInARowGiveTheRouteUp) {
  ContainerTraffic traffic(0);
  EXPECT_FALSE(traffic.failedHealthCheck(false));
  // A success between two failures clears the count, so it takes two more failures to give up.
  EXPECT_FALSE(traffic.failedHealthCheck(true));
  EXPECT_FALSE(traffic.failedHealthCheck(false));
  EXPECT_TRUE(traffic.failedHealthCheck(false));

  // A new health baseline resets the count.
  ContainerRoute manual;
  manual.routeId = kRoute;
  const ContainerConnection connection = connectionWith(manual);
  ContainerTraffic watched(0);
  EXPECT_FALSE(watched.failedHealthCheck(false));
  // The answer is of no interest here; the call is made because setting the baseline clears the
  // one failure counted so far. The next failure is then a first one again.
  watched.needsHealthCheck(frame(0, {{"proxy", 100, 10}}), connection, 0);
  EXPECT_FALSE(watched.failedHealthCheck(false));
}

}  // namespace
}  // namespace kalo::app
