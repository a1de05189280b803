// The statistics read of the home's tick and what it feeds: the traffic
// view, the report of a container connection's first traffic and the
// exit-country lookup, in virtual time.
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/route_builders.h"

#include <gtest/gtest.h>

#include <functional>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex24;
using testing::HomeFixture;
using testing::homeSession;
using testing::route;
using testing::trafficFrame;

constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";
constexpr char kOutcomePath[] = "/v1/subscription/auto/container/outcome";

// An Auto profile whose routes table names `tags`, none with a country.
AutoProfile routedProfile(const std::vector<std::string>& tags = {"r1"}) {
  // The tests over this profile hand trafficFrame the same "rev-1". The countries stay empty, so a
  // country on show can only have come from a lookup.
  RouteDirectory directory{"rev-1", {}};
  for (const std::string& tag : tags) directory.routes[tag] = RouteDisplay{std::nullopt, std::nullopt, "VLESS"};
  return AutoProfile(AutoProfile::Fields{.profile = R"({"outbounds":[]})",
                                         .source = R"({"outbounds":[]})",
                                         .expiresAt = testing::kEpochMs / 1000 + 86'400,
                                         .meta = directory});
}

// Connects a home in one of two ways, then feeds it one statistics frame per virtual second. The
// fakes keep their records for the whole test, so a test that loops over cases resets the home,
// the controller's status and the records it counts.
class HomeTraffic : public HomeFixture {
 protected:
  // A home connected over the Auto profile `profile`.
  AutoHomeState& autoHome(AutoProfile profile = routedProfile()) {
    // The lambda holds its own copy of the profile, so the answer stays valid after this method
    // returns.
    profiles_->answers = {[profile] { return profile; }};
    AutoHomeState& home = shownHome();
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_FALSE(home.connection());
    return home;
  }
  // A home connected over route 1 of the route containers, by hand when
  // `manual`.
  AutoHomeState& containerHome(bool manual = false) {
    // Route 1 (DE), confirmed; the connection's routes table without a
    // country.
    api_->answers[kSnapshotPath] = {200, testing::snapshot({route('1')}, {.ttlSeconds = 900})};
    api_->answers[kConnectPath] = {200, testing::connection({{"t1", '1'}})};
    AutoHomeState& home = shownHome();
    // Set before the toggle, because the connect decides between a manual and an automatic route.
    home.setAdvanced(manual);
    advance(5s);  // the connection is taken up after the home's start
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_TRUE(home.connection());
    return home;
  }
  // One tick whose statistics show route tag "t1" at `rx` and `tx`.
  void containerTick(std::int64_t rx, std::int64_t tx) {
    // The frame must be in place before the clock moves, since the tick inside advance reads it.
    // The sample time grows by 1,000 ms a call to match the one-second step, which keeps computed
    // rates exact.
    vpn_->stats = trafficFrame(hex24('a'), {{"t1", rx, tx}}, 1'000 * ++ticks_);
    advance(1s);
  }
  std::vector<Json> outcomes() {
    std::vector<Json> out;
    for (const std::string& body : api_->bodies[kOutcomePath]) out.push_back(Json::parse(body));
    return out;
  }
  // Never reset between the cases of a loop, so sample times keep rising within a test.
  int ticks_ = 0;
};

// With the gate closed no read answers. Ticks 1, 3, 5, 7 and 9 start one each, which gives five
// reads in ten seconds. A read started at each tick would give ten, and one that was never given
// up would leave the count at one.
TEST_F(HomeTraffic, AStatisticsReadThatHangsIsGivenUpAfterTwoSecondsAndNeverStacks) {
  autoHome();
  const int before = vpn_->statsReads;
  vpn_->statsGate.close();
  // Each read waits two ticks and the tick in between starts none.
  std::vector<int> reads;
  for (int tick = 0; tick < 10; ++tick) {
    advance(1s);
    reads.push_back(vpn_->statsReads - before);
  }
  EXPECT_EQ(reads, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  // Lets the read still waiting finish before the fixture goes away.
  vpn_->statsGate.open();
  settle();
}

TEST_F(HomeTraffic, AClearOfTheViewDuringTheReadDropsTheFrameItBrings) {
  AutoHomeState& home = autoHome();
  vpn_->stats = trafficFrame("rev-1", {{"r1", 10'000, 1'000}}, 1'000);
  advance(1s);
  ASSERT_FALSE(home.traffic()->points.empty());

  // The closed gate holds the next read open, so the clear falls between its start and its answer.
  // The assertion on waiting proves that a read really is under way.
  vpn_->statsGate.close();
  advance(1s);
  ASSERT_TRUE(vpn_->statsGate.waiting());
  link_->current.id = QStringLiteral("link-2");  // a new network generation clears the view
  (void)finish(home.containers()->setNetwork(homeSession(), link_->current));
  ASSERT_TRUE(home.traffic()->points.empty());
  vpn_->stats = trafficFrame("rev-1", {{"r1", 20'000, 2'000}}, 2'000);
  vpn_->statsGate.open();
  settle();
  EXPECT_TRUE(home.traffic()->points.empty()) << "the frame read across the clear";

  vpn_->stats = trafficFrame("rev-1", {{"r1", 30'000, 3'000}}, 3'000);
  advance(1s);
  EXPECT_FALSE(home.traffic()->points.empty()) << "the next frame shows";
}

// The running connection keeps the generation of the network it was made on while the containers
// move to a new one. Until the two agree again, frames of the connection must put neither points
// nor an active tag on show.
TEST_F(HomeTraffic, OnANewNetworkTheContainerConnectionsViewStandsStill) {
  AutoHomeState& home = containerHome();
  containerTick(10'000, 1'000);
  containerTick(20'000, 2'000);
  ASSERT_FALSE(home.traffic()->points.empty());
  ASSERT_EQ(home.traffic()->activeTag, "t1");

  link_->current.id = QStringLiteral("link-2");
  (void)finish(home.containers()->setNetwork(homeSession(), link_->current));
  ASSERT_NE(home.connection()->networkGeneration, home.containers()->networkGeneration());
  // The counters grow at each tick, so the empty view cannot be put down to idle traffic.
  for (int tick = 0; tick < 5; ++tick) containerTick(30'000 + 10'000 * tick, 3'000 + 1'000 * tick);
  EXPECT_TRUE(home.traffic()->points.empty());
  EXPECT_FALSE(home.traffic()->activeTag);
}

// During the quiet ticks only the upload grows and the download stands at 5,000 bytes. One quiet
// tick puts the growth at second 2, so the latency is 2,000 ms; 119 put it at second 120, the last
// that still counts; 120 put it at second 121, and the report goes out without a latency. The rate
// is 250,000 bytes times 8 over one second, 2,000,000 bits per second.
TEST_F(HomeTraffic, TheFirstTwoWayTrafficIsReportedWithItsDelayAndRate) {
  struct Case {
    const char* name;
    int quietTicks;  // ticks before the download grows
    std::optional<std::int64_t> latency;
    std::optional<std::int64_t> bps;
  };
  for (const Case& c : {
           Case{"at once", 1, 2'000, 2'000'000},
           Case{"at two minutes", 119, 120'000, std::nullopt},
           Case{"later than two minutes", 120, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // The old home goes first, so it cannot react to the changes in the fakes. The controller must
    // read as disconnected, or the next toggle would not connect, and the cleared bodies leave
    // only this case's reports to count.
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    api_->bodies.clear();
    api_->answers[kOutcomePath] = {204, ""};
    AutoHomeState& home = containerHome();
    std::int64_t tx = 1'000;
    for (int tick = 0; tick < c.quietTicks; ++tick) containerTick(5'000, tx += 100);
    containerTick(255'000, tx += 100);  // 250 000 bytes more in one second
    // Five more seconds of two-way traffic give a second report the chance to show up.
    for (int tick = 0; tick < 5; ++tick) containerTick(300'000 + 10'000 * tick, tx += 100);
    const std::vector<Json> sent = outcomes();
    ASSERT_EQ(sent.size(), 1u) << "once, when the service takes it";
    EXPECT_EQ(sent[0]["outcome"], "success");
    EXPECT_EQ(sent[0]["routeId"], hex24('1'));
    EXPECT_EQ(sent[0]["ticket"], "ticket-1");
    // A missing field compares as no value, so the third case demands that latencyMs is left out,
    // not sent as zero.
    EXPECT_EQ(sent[0].contains("latencyMs") ? std::optional<std::int64_t>(sent[0]["latencyMs"]) : std::nullopt,
              c.latency);
    if (c.bps) {
      EXPECT_EQ(sent[0]["bps"], *c.bps);
    }
    EXPECT_EQ(home.connection()->ticket, "ticket-1");
  }
}

// Twelve ticks of traffic in both directions leave ample room for a fourth try, so exactly three
// reports show that the home gives up.
TEST_F(HomeTraffic, ARefusedTrafficReportIsTriedThreeTimesInAll) {
  api_->answers[kOutcomePath] = {500, ""};
  containerHome();
  std::int64_t rx = 10'000;
  for (int tick = 0; tick < 12; ++tick) containerTick(rx += 10'000, 1'000 * (tick + 1));
  const std::vector<Json> sent = outcomes();
  ASSERT_EQ(sent.size(), 3u);
  for (const Json& body : sent) EXPECT_EQ(body["outcome"], "success");
}

// A route counts as carrying only once two frames differ, so r1 is looked up at second 2. r2
// carries from second 30 but waits until 62, a minute after that lookup. r1 is back from second
// 100 and due again at 902, which is 2 plus 900. Once r1's country is found, that third lookup
// falls away. The loop runs to 905 to take in second 902.
TEST_F(HomeTraffic, ExitCountryLookupsKeepAMinuteApartAndFifteenMinutesPerRoute) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, int>> lookups;  // tag, second
    std::optional<QString> country;                    // of the route on show at the end
  };
  const std::vector<std::pair<std::string, int>> spaced{{"r1", 2}, {"r2", 62}, {"r1", 902}};
  const std::vector<Case> cases{
      {"failed lookups", [this] { vpn_->country.reset(); }, spaced, std::nullopt},
      {"lookups that never answer", [this] { vpn_->lookupGate.close(); }, spaced, std::nullopt},
      {"found countries",
       [this] {
         vpn_->lookupGate.open();
         vpn_->country = QStringLiteral("FR");
       },
       {{"r1", 2}, {"r2", 62}},
       QStringLiteral("FR")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    vpn_->lookups.clear();
    c.arrange();
    AutoHomeState& home = autoHome(routedProfile({"r1", "r2"}));
    // Route r1 carries the traffic, from 30 s r2, from 100 s r1 again.
    std::int64_t r1 = 1'000, r2 = 1'000;
    std::vector<std::pair<std::string, int>> seen;
    for (int second = 1; second <= 905; ++second) {
      (second < 30 || second >= 100 ? r1 : r2) += 1'000;
      vpn_->stats = trafficFrame("rev-1", {{"r1", r1, r1}, {"r2", r2, r2}}, 1'000 * second);
      const std::size_t before = vpn_->lookups.size();
      advance(1s);
      // Lookups made during this second are the entries past the earlier size, and each is noted
      // with the second it came in.
      for (std::size_t i = before; i < vpn_->lookups.size(); ++i) seen.emplace_back(vpn_->lookups[i], second);
    }
    EXPECT_EQ(seen, c.lookups);
    ASSERT_TRUE(home.traffic()->route);
    EXPECT_EQ(home.traffic()->route->country, c.country);
    vpn_->lookupGate.open();
    settle();
  }
}

// Both homes use route 1, which the snapshot places in DE while the connection's own table names
// no country. Only a manual connection has a selected route to take the country from, so the
// automatic one asks for tag t1. Three ticks stay within the minute between lookups, so one is the
// most that can appear.
TEST_F(HomeTraffic, AManualRouteWithACountryIsNotLookedUp) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    vpn_->lookups.clear();
    AutoHomeState& home = containerHome(manual);
    ASSERT_EQ(home.connection()->selected.has_value(), manual);
    for (int tick = 1; tick <= 3; ++tick) containerTick(10'000 * tick, 1'000 * tick);
    EXPECT_EQ(vpn_->lookups, manual ? std::vector<std::string>{} : std::vector<std::string>{"t1"});
  }
}

}  // namespace
}  // namespace kalo::app
