/*
 * Checks TrafficTracker, which turns engine traffic samples into a view with chart points and the
 * route in use, and checks the two helpers it relies on for route data and technology labels.
 * Recorded samples are edited slightly and passed to update() with a clock value and a date-time
 * that advance together, and the returned view is compared with the expected one. The tracker
 * compares each sample with earlier ones, so the order of calls and the rising clock matter. A
 * route shows up only after a second sample has given growth to measure. Parameterised suites
 * cover the history, country and label rules.
 */
#include "app/features/android_auto/connection/traffic_tracker.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

// serviceMeta() carries this revision and otherDirectory() replaces it, so the two directories
// differ in revision alone.
const std::string kRevision = "0123456789abcdef01234567";

// The "stats" objects of the engine's frames, one second apart: r1 grows
// each second, r2 stays at 0.
const std::vector<Json>& engineStats() {
  // Read once on first use and shared by the tests, which is why the helpers below edit copies. A
  // file that cannot be opened leaves the vector empty, and a line that is not valid JSON makes
  // parse throw.
  static const std::vector<Json> stats = [] {
    std::ifstream in(std::string(KALO_CONNECTION_FIXTURES) + "/engine_traffic_frames.jsonl");
    std::vector<Json> out;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(Json::parse(line).at("stats"));
    }
    return out;
  }();
  return stats;
}

// Returns a copy, so a test may change it freely. EXPECT_EQ does not stop the test; with too few
// frames it is at() that throws.
Json frame(std::size_t i) {
  EXPECT_EQ(engineStats().size(), 4u);
  return engineStats().at(i);
}

// Without history the tracker has to chart its own points, one per accepted sample, and that is
// what the tests using this helper count.
Json withoutHistory(Json stats) {
  stats.erase("history");
  return stats;
}

// Row 0 is r1 and row 1 is r2. The sample is taken by value and returned changed, so calls can be
// nested to edit several rows, as in withRow(withRow(s, 1, ...), 0, ...).
Json withRow(Json stats, std::size_t row, const char* key, Json value) {
  stats["routes"][row][key] = std::move(value);
  return stats;
}

// The name of r1 differs from what the built-in table would give, so an expected string shows
// which source was used. r2 has no countryName, which leaves its name to the table.
Json serviceMeta() {
  return Json{{"kaloRouteRevision", kRevision},
              {"kaloRoutes",
               {{"r1",
                 {{"routeId", "111111111111111111111111"},
                  {"tech", "vless"},
                  {"country", "NL"},
                  {"countryName", "Netherlands by service"}}},
                {"r2", {{"routeId", "222222222222222222222222"}, {"tech", "hysteria2"}, {"country", "DE"}}}}}};
}

// fromMeta takes a pointer because the metadata may be absent; here it points to a local that
// lives until the call returns.
RouteDirectory directory() {
  const Json meta = serviceMeta();
  return RouteDirectory::fromMeta(&meta);
}

// Holds the same routes under another revision. The tracker takes neither country nor technology
// from it for the recorded samples, so it serves as "no usable directory" and as a changed
// directory.
RouteDirectory otherDirectory() {
  Json meta = serviceMeta();
  meta["kaloRouteRevision"] = "76543210fedcba9876543210";
  return RouteDirectory::fromMeta(&meta);
}

// Points are stamped with this date-time, while kClock below is a separate millisecond count that
// decides whether a sample is new. Tests move both by the same amount unless they examine one of
// them.
const QDateTime kTime(QDate(2026, 12, 15), QTime(21, 0, 0));
constexpr std::int64_t kClock = 50'000;

std::string describe(const std::optional<QString>& text) { return text ? text->toStdString() : "-"; }

// Tells a missing route, "none", from a route about which nothing is known, "-/-/-".
std::string describe(const std::optional<RouteDisplay>& route) {
  if (!route) return "none";
  return describe(route->country) + "/" + describe(route->countryName) + "/" + describe(route->technology);
}

// Offsets of the chart's points from `time`, in ms.
std::vector<qint64> offsets(const TrafficView& view, const QDateTime& time) {
  // msecsTo counts from `time` to the point, so earlier points come out negative: a point 1003 ms
  // before gives -1003.
  std::vector<qint64> out;
  for (const TrafficPoint& p : view.points) out.push_back(time.msecsTo(p.time));
  return out;
}

// Feeds samples one clock second apart from kClock/kTime; returns the last
// view.
std::shared_ptr<const TrafficView> feed(TrafficTracker& tracker, const std::vector<Json>& samples,
                                        const RouteDirectory& routes, std::int64_t startStep = 0) {
  std::shared_ptr<const TrafficView> view;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A later call on the same tracker has to pass the next free step. After two samples at steps
    // 0 and 1 it starts at 2, because a sample whose clock has not advanced would just return the
    // previous view.
    const std::int64_t step = startStep + static_cast<std::int64_t>(i);
    view = tracker.update(&samples[i], routes, kClock + step * 1000, kTime.addMSecs(step * 1000));
  }
  return view;
}

// Growth needs an earlier sample to compare with, so the first one only sets the baseline. The
// view returned is also the object that view() hands out afterwards.
TEST(TrafficTrackerTest, FirstSampleHasOnePointAndNoRoute) {
  TrafficTracker tracker;
  const Json stats = frame(0);
  std::shared_ptr<const TrafficView> view = tracker.update(&stats, directory(), kClock, kTime);
  EXPECT_EQ(offsets(*view, kTime), std::vector<qint64>{0});
  EXPECT_FALSE(view->activeTag.has_value());
  EXPECT_FALSE(view->route.has_value());
  EXPECT_FALSE(view->severalRoutes);
  EXPECT_EQ(tracker.view(), view);
  EXPECT_EQ(tracker.epoch(), std::optional<std::string>("standin-11961"));
}

// Only r1 grows between the two frames, which makes it the active route. Its country and name come
// from the directory.
TEST(TrafficTrackerTest, OneRouteGrown) {
  TrafficTracker tracker;
  std::shared_ptr<const TrafficView> view = feed(tracker, {frame(0), frame(1)}, directory());
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");
  EXPECT_FALSE(view->severalRoutes);
  // The engine's history: one row 1003 ms before "sampledMs", one at it.
  EXPECT_EQ(offsets(*view, kTime.addMSecs(1000)), (std::vector<qint64>{-1003, 0}));
}

// With r2 raised from 0 to 10 while r1 grows too, no single route can be named, so activeTag stays
// empty and severalRoutes is set.
TEST(TrafficTrackerTest, TwoRoutesGrown) {
  TrafficTracker tracker;
  std::shared_ptr<const TrafficView> view = feed(tracker, {frame(0), withRow(frame(1), 1, "rxBytes", 10)}, directory());
  EXPECT_FALSE(view->activeTag.has_value());
  EXPECT_FALSE(view->route.has_value());
  EXPECT_TRUE(view->severalRoutes);

  // The next sample with no growth keeps that state.
  view = feed(tracker, {withRow(frame(1), 1, "rxBytes", 10)}, directory(), 2);
  EXPECT_FALSE(view->activeTag.has_value());
  EXPECT_FALSE(view->route.has_value());
  EXPECT_TRUE(view->severalRoutes);
}

TEST(TrafficTrackerTest, NoRouteGrownKeepsActiveRoute) {
  TrafficTracker tracker;
  std::shared_ptr<const TrafficView> grown = feed(tracker, {frame(0), frame(1)}, directory());
  std::shared_ptr<const TrafficView> view = feed(tracker, {frame(1), frame(1)}, directory(), 2);
  // Pointers are compared here: an accepted sample builds a new view even when the route in it is
  // unchanged.
  EXPECT_NE(view, grown);
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");
  EXPECT_FALSE(view->severalRoutes);
}

TEST(TrafficTrackerTest, TotalsGoingDownStartAgain) {
  TrafficTracker tracker;
  // Without history both points are the tracker's own, so a restart of the chart is visible as a
  // drop from two points to one.
  feed(tracker, {withoutHistory(frame(0)), withoutHistory(frame(1))}, directory());
  ASSERT_EQ(tracker.view()->activeTag, std::optional<std::string>("r1"));
  ASSERT_EQ(tracker.view()->points.size(), 2u);

  // r1 still grows, but the totals fell: nothing counts as grown.
  Json lower = withoutHistory(frame(2));
  // Lowering the received total is enough to start again. The sample then acts as a first one: one
  // point, and the active route is dropped rather than kept as it is when nothing grows.
  lower["rxBytes"] = 500;
  std::shared_ptr<const TrafficView> view = feed(tracker, {lower}, directory(), 2);
  EXPECT_FALSE(view->activeTag.has_value());
  EXPECT_FALSE(view->route.has_value());
  EXPECT_FALSE(view->severalRoutes);
  EXPECT_EQ(offsets(*view, kTime.addMSecs(2000)), std::vector<qint64>{0});
}

// The date-time is the same in all these calls, so the clock decides: 1000 again or 999 returns
// the stored view, 1001 builds a new one. The directory is part of the comparison too.
TEST(TrafficTrackerTest, RepeatedSampleReturnsSameView) {
  TrafficTracker tracker;
  feed(tracker, {frame(0)}, directory());
  const Json stats = frame(1);
  std::shared_ptr<const TrafficView> first = tracker.update(&stats, directory(), kClock + 1000, kTime.addSecs(1));
  EXPECT_EQ(tracker.update(&stats, directory(), kClock + 1000, kTime.addSecs(1)), first);
  EXPECT_EQ(tracker.update(&stats, directory(), kClock + 999, kTime.addSecs(1)), first);
  std::shared_ptr<const TrafficView> later = tracker.update(&stats, directory(), kClock + 1001, kTime.addSecs(1));
  EXPECT_NE(later, first);
  // Another directory makes another sample even at the same clock time.
  EXPECT_NE(tracker.update(&stats, otherDirectory(), kClock + 1001, kTime.addSecs(1)), later);
}

// One engine history and the chart it should give. Rows are described by age, so {2000, 1000}
// means rows 2 s and 1 s before "sampledMs".
struct HistoryCase {
  const char* name;
  std::int64_t sampledMs;
  std::vector<std::int64_t> ages;  // "sampledMs" minus each row's "atMs", oldest first
  std::vector<qint64> expected;    // point offsets from the current time
  std::function<void(Json&)> edit = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HistoryCase. It puts the case name in failure messages.
void PrintTo(const HistoryCase& c, std::ostream* out) { *out << c.name; }

// Oldest first, as the history is ordered: everySecond(3) gives 2000, 1000, 0.
std::vector<std::int64_t> everySecond(int rows) {
  std::vector<std::int64_t> ages;
  for (int i = rows - 1; i >= 0; --i) ages.push_back(i * 1000);
  return ages;
}

std::vector<qint64> negated(const std::vector<std::int64_t>& ages) {
  std::vector<qint64> out;
  for (std::int64_t age : ages) out.push_back(-age);
  return out;
}

class TrafficTrackerHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(TrafficTrackerHistoryTest, ChartFollowsEngineHistory) {
  Json stats = frame(3);
  stats["sampledMs"] = GetParam().sampledMs;
  stats["history"] = Json::array();
  std::int64_t bytes = 0;
  for (std::int64_t age : GetParam().ages) {
    // Both byte counts rise from row to row, 100/50 then 200/100, because a falling count makes
    // the whole history unusable. A case that wants a fall makes it through `edit`.
    bytes += 100;
    stats["history"].push_back({{"atMs", GetParam().sampledMs - age}, {"rxBytes", bytes}, {"txBytes", bytes / 2}});
  }
  // Runs last so that an edit can reach the finished rows. The test is needed because calling an
  // empty std::function throws.
  if (GetParam().edit) GetParam().edit(stats);
  TrafficTracker tracker;
  // The tracker is new, so when it rejects the history it has just one point of its own, at offset
  // 0.
  std::shared_ptr<const TrafficView> view = tracker.update(&stats, directory(), kClock, kTime);
  EXPECT_EQ(offsets(*view, kTime), GetParam().expected);
}

// Rows are placed by their distance from "sampledMs", so the expected offsets do not depend on
// this value: age 4000 gives -4000 on the app's time.
constexpr std::int64_t kSampled = 1'797'368'558'352;
const std::vector<qint64> kForeground{0};  // one point of the app's own

// One bad row rejects the whole history, whereas rows older than 61000 ms are merely left out. The
// limit of 61 rows is separate from that age limit: rows62 spans exactly 61000 ms and is still
// rejected. A last row up to 3000 ms old ends the chart; at 3001 a point for the current time is
// added. In bytesDown, "txBytes" falls from 50 to 0.
INSTANTIATE_TEST_SUITE_P(
    TrafficTrackerHistory, TrafficTrackerHistoryTest,
    ::testing::Values(
        HistoryCase{"rows61", kSampled, everySecond(61), negated(everySecond(61))},
        HistoryCase{"rows62", kSampled, everySecond(62), kForeground},
        HistoryCase{"rowAfterSampled", kSampled, {2000, 1000, -1}, kForeground},
        HistoryCase{"equalAtMs", kSampled, {2000, 1000, 1000, 0}, kForeground},
        HistoryCase{"bytesDown", kSampled, {2000, 1000}, kForeground, [](Json& s) { s["history"][1]["txBytes"] = 0; }},
        HistoryCase{"negativeAtMs", 500, {1000, 0}, kForeground},
        HistoryCase{"sampledMissing", kSampled, {1000, 0}, kForeground, [](Json& s) { s.erase("sampledMs"); }},
        HistoryCase{"emptyHistory", kSampled, {}, kForeground},
        HistoryCase{"lastRow3000Older", kSampled, {4000, 3000}, {-4000, -3000}},
        HistoryCase{"lastRow3001Older", kSampled, {4000, 3001}, {-4000, -3001, 0}},
        HistoryCase{"rowsOlderThan61sLeftOut", kSampled, {61001, 61000, 0}, {-61000, 0}}),
    [](const ::testing::TestParamInfo<HistoryCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(TrafficTrackerTest, MissingStatisticsKeepRouteForSameDirectory) {
  TrafficTracker tracker;
  feed(tracker, {frame(0), frame(1)}, directory());
  std::shared_ptr<const TrafficView> view = tracker.update(nullptr, directory(), kClock + 2000, kTime.addSecs(2));
  EXPECT_TRUE(view->points.empty());
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");
  // An empty epoch() does not mean that the run is forgotten: the sample of the same run further
  // down still gets its route back.
  EXPECT_FALSE(tracker.epoch().has_value());
  // Nothing more to clear.
  EXPECT_EQ(tracker.update(nullptr, directory(), kClock + 3000, kTime.addSecs(3)), view);

  // The next sample of the same run starts counting anew but keeps the route.
  view = feed(tracker, {frame(2)}, directory(), 4);
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");

  // Another directory revision clears the route as well.
  view = tracker.update(nullptr, otherDirectory(), kClock + 5000, kTime.addSecs(5));
  EXPECT_EQ(view, TrafficView::empty());
}

// A sample needs a non-empty epoch and totals that are non-negative numbers; otherwise it is
// handled like a null one.
TEST(TrafficTrackerTest, InvalidSampleCountsAsMissing) {
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> breaks{
      {"empty epoch", [](Json& s) { s["epoch"] = ""; }},
      {"epoch missing", [](Json& s) { s.erase("epoch"); }},
      {"negative rx", [](Json& s) { s["rxBytes"] = -1; }},
      {"tx as text", [](Json& s) { s["txBytes"] = "800"; }},
  };
  for (const auto& [name, edit] : breaks) {
    TrafficTracker tracker;
    feed(tracker, {frame(0), frame(1)}, directory());
    Json broken = frame(2);
    edit(broken);
    // The other directory makes the outcome exact: it clears the route as well, so the shared
    // empty view is returned. With the same directory the route would have been kept.
    std::shared_ptr<const TrafficView> view = tracker.update(&broken, otherDirectory(), kClock + 2000, kTime);
    EXPECT_EQ(view, TrafficView::empty()) << name;
    EXPECT_FALSE(tracker.epoch().has_value()) << name;
  }
}

TEST(TrafficTrackerTest, NewEpochForgetsRouteAndCountries) {
  TrafficTracker tracker;
  feed(tracker, {frame(0), frame(1)}, directory());
  // Recorded under the first epoch, so it must not show up once the epoch changes.
  tracker.observed("r1", "FI");
  Json next = frame(2);
  next["epoch"] = "standin-2";
  // The first sample of a new epoch is a baseline again, even though its counters are higher than
  // the previous sample's.
  std::shared_ptr<const TrafficView> view = feed(tracker, {next}, directory(), 2);
  EXPECT_FALSE(view->activeTag.has_value());
  EXPECT_FALSE(view->route.has_value());
  EXPECT_EQ(tracker.epoch(), std::optional<std::string>("standin-2"));

  Json after = frame(3);
  after["epoch"] = "standin-2";
  // r1 now grows within the new epoch and is shown with NL, not FI, which proves that the recorded
  // country went with the old epoch.
  view = feed(tracker, {after}, directory(), 3);
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");
}

// Sets the sources that compete for the shown country: the sample's row, a recorded country and
// the directory. `expected` has the country/name/technology form of describe().
struct CountryCase {
  const char* name;
  std::function<void(Json&)> editRow;  // applied to r1 of the second sample
  std::optional<QString> observed;
  bool ownDirectory;
  std::string expected;
};

void PrintTo(const CountryCase& c, std::ostream* out) { *out << c.name; }

class TrafficTrackerCountryTest : public ::testing::TestWithParam<CountryCase> {};

TEST_P(TrafficTrackerCountryTest, RouteDisplayOfGrownRoute) {
  const RouteDirectory routes = GetParam().ownDirectory ? directory() : otherDirectory();
  TrafficTracker tracker;
  // The baseline comes first, then the recorded country, then the growing sample, because a
  // recorded country shows only in a view built after it.
  feed(tracker, {frame(0)}, routes);
  if (GetParam().observed) tracker.observed("r1", *GetParam().observed);
  Json next = frame(1);
  if (GetParam().editRow) GetParam().editRow(next["routes"][0]);
  std::shared_ptr<const TrafficView> view = feed(tracker, {next}, routes, 1);
  ASSERT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), GetParam().expected);
}

// A recorded country wins over the row's, which wins over the directory's. Row values such as "de"
// or 49 are passed over. The directory's name is used only with its own country; otherwise the
// table names it. For a code the table lacks, a row country has no name (QQ/-) while a recorded
// one repeats the code (ZZ/ZZ).
INSTANTIATE_TEST_SUITE_P(
    TrafficTrackerCountry, TrafficTrackerCountryTest,
    ::testing::Values(
        CountryCase{"fromDirectory", nullptr, std::nullopt, true, "NL/Netherlands by service/VLESS"},
        CountryCase{"rowCountryOtherThanDirectory", [](Json& r) { r["country"] = "DE"; }, std::nullopt, true,
                    "DE/Германия/VLESS"},
        CountryCase{"rowCountrySameAsDirectory", [](Json& r) { r["country"] = "NL"; }, std::nullopt, true,
                    "NL/Netherlands by service/VLESS"},
        CountryCase{"rowCountryLowerCase", [](Json& r) { r["country"] = "de"; }, std::nullopt, true,
                    "NL/Netherlands by service/VLESS"},
        CountryCase{"rowCountryNotText", [](Json& r) { r["country"] = 49; }, std::nullopt, true,
                    "NL/Netherlands by service/VLESS"},
        CountryCase{"rowCountryWithoutDirectory", [](Json& r) { r["country"] = "DE"; }, std::nullopt, false,
                    "DE/Германия/VLESS"},
        CountryCase{"noCountryWithoutDirectory", nullptr, std::nullopt, false, "-/-/VLESS"},
        CountryCase{"rowCountryNotInTable", [](Json& r) { r["country"] = "QQ"; }, std::nullopt, false, "QQ/-/VLESS"},
        CountryCase{"observed", nullptr, QString("FI"), true, "FI/Финляндия/VLESS"},
        CountryCase{"observedOverRowCountry", [](Json& r) { r["country"] = "DE"; }, QString("FI"), true,
                    "FI/Финляндия/VLESS"},
        CountryCase{"observedNotInTable", nullptr, QString("ZZ"), false, "ZZ/ZZ/VLESS"},
        CountryCase{"protocolWhenTechMissing",
                    [](Json& r) {
                      // The row's own protocol comes before the directory's technology: the result
                      // is IKEv2, although the directory lists r1 as vless.
                      r.erase("tech");
                      r["protocol"] = "ikev2";
                    },
                    std::nullopt, true, "NL/Netherlands by service/IKEv2"},
        CountryCase{"unknownTechFallsBackToDirectory", [](Json& r) { r["tech"] = "VLESS"; }, std::nullopt, true,
                    "NL/Netherlands by service/VLESS"},
        CountryCase{"unknownTechWithoutDirectory", [](Json& r) { r["tech"] = "quic"; }, std::nullopt, false, "-/-/-"}),
    [](const ::testing::TestParamInfo<CountryCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(TrafficTrackerTest, DirectoryCountryWithoutNameUsesTable) {
  TrafficTracker tracker;
  // Zeroing r1 in the baseline makes its growth in the second sample certain, so together with r2
  // going from 0 to 10 it gives the several-routes state.
  Json first = withRow(frame(0), 0, "rxBytes", 0);
  first = withRow(first, 0, "txBytes", 0);
  std::shared_ptr<const TrafficView> view = feed(tracker, {first, withRow(frame(1), 1, "rxBytes", 10)}, directory());
  ASSERT_TRUE(view->severalRoutes);
  // r2 goes from 10 to 20 while r1's 2000 does not count as growth, so the several-routes state
  // gives way to r2 alone.
  view = feed(tracker, {withRow(withRow(frame(1), 1, "rxBytes", 20), 0, "rxBytes", 2000)}, directory(), 2);
  ASSERT_EQ(view->activeTag, std::optional<std::string>("r2"));
  EXPECT_EQ(describe(view->route), "DE/Германия/Hysteria 2");
}

// reset(true) drops the points and the epoch but keeps the route and the recorded countries.
TEST(TrafficTrackerTest, ResetKeepRoute) {
  TrafficTracker tracker;
  feed(tracker, {frame(0), frame(1)}, directory());
  tracker.observed("r1", "FI");
  tracker.reset(true);
  EXPECT_TRUE(tracker.view()->points.empty());
  EXPECT_EQ(tracker.view()->activeTag, std::optional<std::string>("r1"));
  // Still NL: recording FI did not touch the view already built, and the reset carried that
  // display over unchanged.
  EXPECT_EQ(describe(tracker.view()->route), "NL/Netherlands by service/VLESS");
  EXPECT_FALSE(tracker.epoch().has_value());

  // Same run: the route carries over, with the country that stayed recorded.
  std::shared_ptr<const TrafficView> view = feed(tracker, {frame(2)}, directory(), 2);
  EXPECT_EQ(view->activeTag, std::optional<std::string>("r1"));
  EXPECT_EQ(describe(view->route), "FI/Финляндия/VLESS");
  EXPECT_EQ(tracker.epoch(), std::optional<std::string>("standin-11961"));
}

// A plain reset drops the recorded countries too, so the final view shows NL instead of FI.
TEST(TrafficTrackerTest, ResetClearsEverything) {
  TrafficTracker tracker;
  feed(tracker, {frame(0), frame(1)}, directory());
  tracker.observed("r1", "FI");
  tracker.reset();
  EXPECT_EQ(tracker.view(), TrafficView::empty());
  EXPECT_FALSE(tracker.epoch().has_value());

  // Counting starts anew: the next sample is a first sample.
  std::shared_ptr<const TrafficView> view = feed(tracker, {frame(2)}, directory(), 2);
  EXPECT_FALSE(view->activeTag.has_value());
  // A second sample is needed, since the one before only set the new baseline.
  view = feed(tracker, {frame(3)}, directory(), 3);
  EXPECT_EQ(describe(view->route), "NL/Netherlands by service/VLESS");
}

// Samples without history, all of one run, `intervalMs` apart.
std::shared_ptr<const TrafficView> feedForeground(TrafficTracker& tracker, int count, std::int64_t intervalMs) {
  // The same counters are sent each time, so points are added because time advances, not because
  // traffic grows.
  const Json stats = withoutHistory(frame(3));
  std::shared_ptr<const TrafficView> view;
  for (int i = 0; i < count; ++i) {
    view = tracker.update(&stats, directory(), kClock + i * intervalMs, kTime.addMSecs(i * intervalMs));
  }
  return view;
}

// At 500 ms apart even 64 points span only 31.5 s, so the count is the limit that applies. With 70
// samples the first six are dropped and the chart starts at 3000 ms.
TEST(TrafficTrackerTest, ForegroundPointsCappedAt64) {
  for (int count : {64, 65, 70}) {
    TrafficTracker tracker;
    std::shared_ptr<const TrafficView> view = feedForeground(tracker, count, 500);
    ASSERT_EQ(view->points.size(), 64u) << count;
    EXPECT_EQ(view->points.front().time, kTime.addMSecs((count - 64) * 500)) << count;
    EXPECT_EQ(view->points.back().time, kTime.addMSecs((count - 1) * 500)) << count;
  }
}

TEST(TrafficTrackerTest, ForegroundPointsSpanOneMinute) {
  TrafficTracker tracker;
  std::shared_ptr<const TrafficView> view = feedForeground(tracker, 14, 5000);
  // Points at 0..65 s: the one at 0 s is more than 60 s old, the one at 5 s exactly 60 s.
  ASSERT_EQ(view->points.size(), 13u);
  // The newest point is at 65 s, and a point exactly 60 s older is kept, so 13 of the 14 remain.
  EXPECT_EQ(view->points.front().time, kTime.addSecs(5));

  // Samples further apart than 5 s do not continue the chart.
  TrafficTracker sparse;
  // A gap of exactly 5000 ms continued the chart above; at 5001 ms each sample starts a new one,
  // leaving only the last point.
  view = feedForeground(sparse, 3, 5001);
  EXPECT_EQ(view->points.size(), 1u);
}

// The code is a Json value rather than text, so that numbers and JSON null can be tried too.
struct TechnologyCase {
  Json code;
  std::optional<QString> label;
};

void PrintTo(const TechnologyCase& c, std::ostream* out) { *out << c.code.dump(); }

class ReadableTechnologyTest : public ::testing::TestWithParam<TechnologyCase> {};

TEST_P(ReadableTechnologyTest, LabelsExactCodes) { EXPECT_EQ(readableTechnology(&GetParam().code), GetParam().label); }

// Matching is exact, without trimming or case folding, so "VLESS" and " vless" have no label.
// Different codes may share one, as "hysteria" and "hysteria2" do.
INSTANTIATE_TEST_SUITE_P(
    ReadableTechnologyCodes, ReadableTechnologyTest,
    ::testing::Values(TechnologyCase{"vless", "VLESS"}, TechnologyCase{"hysteria", "Hysteria 2"},
                      TechnologyCase{"hysteria2", "Hysteria 2"}, TechnologyCase{"kaloawg", "AWG 3.1"},
                      TechnologyCase{"awg31", "AWG 3.1"}, TechnologyCase{"wireguard", "WireGuard"},
                      TechnologyCase{"shadowsocks", "Shadowsocks"}, TechnologyCase{"ikev2", "IKEv2"},
                      TechnologyCase{"l2tp-ipsec", "L2TP/IPsec"}, TechnologyCase{"VLESS", std::nullopt},
                      TechnologyCase{"Hysteria2", std::nullopt}, TechnologyCase{"IKEv2", std::nullopt},
                      TechnologyCase{"", std::nullopt}, TechnologyCase{" vless", std::nullopt},
                      TechnologyCase{1, std::nullopt}, TechnologyCase{nullptr, std::nullopt}));

// Covers an absent field, passed as a null pointer, as opposed to the JSON null in the cases
// above.
TEST(ReadableTechnologyTest, MissingCode) {
  EXPECT_FALSE(readableTechnology(static_cast<const Json*>(nullptr)).has_value());
}

// Bad fields are dropped one by one: r3 loses its technology and country but stays for its name.
// r4 is not an object and is skipped, which leaves three routes. The missing name of r2 stays
// missing here; the tracker fills it from the table when it shows the route.
TEST(RouteDirectoryTest, FromMetaReadsTags) {
  Json meta = serviceMeta();
  meta["kaloRoutes"]["r3"] = {{"tech", "quic"}, {"country", 7}, {"countryName", "X"}};
  meta["kaloRoutes"]["r4"] = "vless";
  RouteDirectory read = RouteDirectory::fromMeta(&meta);
  EXPECT_EQ(read.revision, std::optional<std::string>(kRevision));
  ASSERT_EQ(read.routes.size(), 3u);
  EXPECT_EQ(describe(read.routes.at("r1")), "NL/Netherlands by service/VLESS");
  EXPECT_EQ(describe(read.routes.at("r2")), "DE/-/Hysteria 2");
  EXPECT_EQ(describe(read.routes.at("r3")), "-/X/-");
}

// The metadata must be an object with a text revision and an object of routes. If one of these
// fails, nothing is kept, so a directory never has routes without a revision.
TEST(RouteDirectoryTest, FromMetaEmptyForBadMeta) {
  const std::vector<std::pair<const char*, Json>> metas{
      {"array", Json::array({serviceMeta()})},
      {"no routes",
       [] {
         Json m = serviceMeta();
         m.erase("kaloRoutes");
         return m;
       }()},
      {"routes array",
       [] {
         Json m = serviceMeta();
         m["kaloRoutes"] = Json::array();
         return m;
       }()},
      {"revision number",
       [] {
         Json m = serviceMeta();
         m["kaloRouteRevision"] = 1;
         return m;
       }()},
      {"revision missing",
       [] {
         Json m = serviceMeta();
         m.erase("kaloRouteRevision");
         return m;
       }()},
  };
  for (const auto& [name, meta] : metas) EXPECT_EQ(RouteDirectory::fromMeta(&meta), RouteDirectory{}) << name;
  EXPECT_EQ(RouteDirectory::fromMeta(nullptr), RouteDirectory{});
}

}  // namespace
}  // namespace kalo::app
