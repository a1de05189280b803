// The home's state and timers: the first frame, the status read, the
// lifecycle with its ticks, the tray and the live traffic.
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::autoProfile;
using testing::HomeFixture;
using testing::kEpochMs;

// A profile whose routes table names tag r1 under revision "rev-1".
AutoProfile routedProfile(std::optional<std::int64_t> expiresAt = kEpochMs / 1000 + 86'400) {
  // The tag and the revision must match those in frame() below, so that the statistics can be put
  // down to this route. The default expiry is one day after the fixture's time.
  RouteDirectory directory{"rev-1", {{"r1", RouteDisplay{"DE", "Germany", "VLESS"}}}};
  return AutoProfile(AutoProfile::Fields{
      .profile = R"({"outbounds":[]})", .source = R"({"outbounds":[]})", .expiresAt = expiresAt, .meta = directory});
}

// A statistics frame of epoch "e1" in which route r1 has carried `bytes`.
Json frame(std::int64_t bytes, const std::string& revision = "rev-1") {
  // The counts are totals since the start of the epoch, not amounts per tick, so successive frames
  // should rise. With 10,000 bytes received, 1,000 were sent, and r1 has carried all of it.
  return Json{{"epoch", "e1"},
              {"routeRevision", revision},
              {"rxBytes", bytes},
              {"txBytes", bytes / 10},
              {"sampledMs", kEpochMs},
              {"routes", Json::array({Json{{"tag", "r1"}, {"rxBytes", bytes}, {"txBytes", bytes / 10}}})}};
}

class HomeState : public HomeFixture {
 protected:
  // A home shown and connected over the Auto profile `profile`.
  AutoHomeState& connectedHome(AutoProfile profile = routedProfile()) {
    // The profile is captured by value because the answer stays in the fake after this function
    // has returned.
    profiles_->answers = {[profile] { return profile; }};
    AutoHomeState& home = shownHome();
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    return home;
  }
};

TEST_F(HomeState, AFreshHomeWaitsForItsFirstFrameThenResumesAttachesAndAsks) {
  AutoHomeState& home = makeHome();
  // Empty means not read yet, which is different from disconnected: the home makes no claim before
  // it has asked the VPN.
  EXPECT_FALSE(home.status());
  EXPECT_EQ(home.termLabel(), "Checking your subscription…");
  EXPECT_EQ(vpn_->statusReads, 0);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(home.ticking());

  lifecycle_.frameSwapped();
  settle();
  // The resume read the status and fetched the profile; then the notices:
  // the launch tap before the permission question, then the location.
  EXPECT_TRUE(home.ticking());
  EXPECT_TRUE(home.polling());
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_EQ(profiles_->gets, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"attach", "pending tap", "permission", "geo consent", "geo report"}));

  lifecycle_.frameSwapped();  // a later frame starts nothing again
  settle();
  EXPECT_EQ(log_.size(), 5u);
  EXPECT_EQ(profiles_->gets, 1);
}

TEST_F(HomeState, WithoutASessionTheFirstFrameAttachesNothing) {
  // Set before the home is shown, since the first frame is the moment at which the session decides
  // what is started.
  session_->set(AuthUnauthenticated{});
  shownHome();
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(profiles_->gets, 0);
}

TEST_F(HomeState, AStatusReadWhileBusyOrWhileAnotherRunsDoesNothing) {
  AutoHomeState& home = shownHome();
  const int reads = vpn_->statusReads;
  // Keeps the first read in flight, so the second finds it running and returns without asking the
  // VPN: the count rises by one, not two.
  vpn_->statusGate.close();
  QCoro::Task<> first = home.readStatus();
  QCoro::Task<> second = home.readStatus();
  EXPECT_EQ(vpn_->statusReads, reads + 1);
  vpn_->statusGate.open();
  settle();

  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle();
  ASSERT_TRUE(home.busy());
  // Counted after the toggle, whose own reads must not be mistaken for the one asked for on the
  // next line.
  const int whileBusy = vpn_->statusReads;
  EXPECT_TRUE(finish(home.readStatus()).value);
  EXPECT_EQ(vpn_->statusReads, whileBusy);
  vpn_->startGate.open();
  settle();
}

TEST_F(HomeState, AReadOfAnOlderGenerationIsDropped) {
  AutoHomeState& home = shownHome();
  vpn_->statusGate.close();
  QCoro::Task<> stale = home.readStatus();  // held: reads "disconnected" once let go
  QCoro::Task<> connecting = home.toggle();
  settle();
  // The connect's own read found a read running and did nothing.
  EXPECT_FALSE(home.busy());
  EXPECT_EQ(home.status(), AutoStatus::connecting);
  // Makes the held read come back with a value other than the one the home shows, so that applying
  // it would be noticed.
  vpn_->current = AutoStatus::disconnected;
  vpn_->statusGate.open();
  settle();
  EXPECT_EQ(home.status(), AutoStatus::connecting) << "the read began before the connect";
  vpn_->current = AutoStatus::connected;
  advance(1s);  // the next tick's read applies
  EXPECT_EQ(home.status(), AutoStatus::connected);
}

TEST_F(HomeState, ADisconnectedReadClearsTheRunningProfileAndConnection) {
  AutoHomeState& home = connectedHome();
  ASSERT_TRUE(home.profile());
  ASSERT_TRUE(home.directory().revision);
  // The connection ends without the home having a part in it, so the home learns of it only from
  // the next read. That read has to clear the profile, the connection, the lease and the directory
  // together, or parts of an ended connection would remain.
  vpn_->current = AutoStatus::disconnected;
  EXPECT_TRUE(finish(home.readStatus()).value);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(home.profile());
  EXPECT_FALSE(home.connection());
  EXPECT_FALSE(home.leaseGeneration());
  EXPECT_EQ(home.directory(), RouteDirectory{});
}

TEST_F(HomeState, AConnectedReadClearsARetryFailureInTheSameRepaint) {
  AutoHomeState& home = shownHome();
  // Puts a failure that offers a retry on screen, the kind that a later connected status makes
  // pointless.
  vpn_->startError = std::make_exception_ptr(PlatformException(QStringLiteral("tunnel")));
  EXPECT_TRUE(finish(home.toggle()).value);
  ASSERT_TRUE(home.failure());
  ASSERT_TRUE(home.failure()->retry);
  vpn_->current = AutoStatus::connected;
  const int before = repaints_;
  EXPECT_TRUE(finish(home.readStatus()).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_FALSE(home.failure());
  // One repaint for both changes: with two, the home would for a moment show connected together
  // with the failure.
  EXPECT_EQ(repaints_, before + 1);
}

TEST_F(HomeState, AReadThatTakesFiveSecondsMakesAKnownStatusUnknown) {
  tray_.markReady(true);
  AutoHomeState& home = shownHome();
  ASSERT_EQ(tray_.status(), AutoStatus::disconnected);
  // The gate is never opened within the limit: after 4,999 ms the last known status still stands,
  // and the millisecond that completes five seconds makes it unknown, for the tray as well.
  vpn_->statusGate.close();
  QCoro::Task<> reading = home.readStatus();
  advance(4'999ms);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  advance(1ms);
  EXPECT_FALSE(home.status());
  EXPECT_FALSE(tray_.status());
  vpn_->statusGate.open();
  settle();
  // A failed read makes a known status unknown; once unknown, it changes
  // nothing.
  vpn_->statusError = std::make_exception_ptr(std::runtime_error("no status"));
  EXPECT_TRUE(finish(home.readStatus()).value);
  EXPECT_FALSE(home.status());
  const int before = repaints_;
  EXPECT_TRUE(finish(home.readStatus()).value);
  EXPECT_EQ(repaints_, before);
}

TEST_F(HomeState, HiddenWithAReadyTrayTicksEveryFiveSecondsAndKeepsItsAccessTimer) {
  tray_.markReady(true);
  AutoHomeState& home = connectedHome();
  // Two frames a tick apart let r1 rise from 10,000 to 20,000 bytes, after which the traffic names
  // a route for the checks below.
  vpn_->stats = frame(10'000);
  advance(1s);
  vpn_->stats = frame(20'000);
  advance(1s);
  ASSERT_TRUE(home.traffic()->route);
  ASSERT_TRUE(home.accessTimerPending());

  lifecycle_.setState(LifecycleState::hidden);
  EXPECT_FALSE(home.foreground());
  EXPECT_TRUE(home.accessTimerPending());
  EXPECT_TRUE(home.traffic()->route) << "the traffic view stays";
  EXPECT_FALSE(home.polling());
  // In front the home reads on each one-second tick; hidden it waits five. So four seconds bring
  // no read and the fifth brings one of each kind.
  const int reads = vpn_->statusReads;
  const int statsReads = vpn_->statsReads;
  advance(4s);
  EXPECT_EQ(vpn_->statusReads, reads);
  advance(1s);
  EXPECT_EQ(vpn_->statusReads, reads + 1);
  EXPECT_EQ(vpn_->statsReads, statsReads + 1) << "connected: the traffic too";

  // Back in front: the access timer goes, the traffic clears but keeps its
  // route, and access is checked at once.
  const int gets = profiles_->gets;
  lifecycle_.setState(LifecycleState::resumed);
  settle();
  EXPECT_EQ(profiles_->gets, gets + 1);
  EXPECT_TRUE(home.traffic()->route);
  EXPECT_TRUE(home.traffic()->points.empty());
  EXPECT_TRUE(home.polling());
  EXPECT_EQ(log_.back(), "geo report") << "and the day's location report";
}

TEST_F(HomeState, GoneWithoutATrayItStopsTickingAndPlansNoReCheckUntilItIsBack) {
  AutoHomeState& home = connectedHome();
  vpn_->stats = frame(10'000);
  advance(1s);
  // No tray was marked ready here, so hiding the window stops the work altogether where the test
  // above only slows it down.
  lifecycle_.setState(LifecycleState::hidden);
  EXPECT_FALSE(home.ticking());
  EXPECT_FALSE(home.polling());
  EXPECT_FALSE(home.accessTimerPending());
  const int reads = vpn_->statusReads;
  const int statsReads = vpn_->statsReads;
  const int gets = profiles_->gets;
  advance(2h);
  EXPECT_EQ(vpn_->statusReads, reads);
  EXPECT_EQ(vpn_->statsReads, statsReads);
  EXPECT_EQ(profiles_->gets, gets);
  // Asked for directly, with no tick involved, so it is the read itself that declines and not just
  // the stopped timer.
  EXPECT_TRUE(finish(home.readTraffic()).value);
  EXPECT_EQ(vpn_->statsReads, statsReads) << "routes are not kept up behind without a tray";

  lifecycle_.setState(LifecycleState::resumed);
  settle();
  EXPECT_TRUE(home.ticking());
  EXPECT_EQ(profiles_->gets, gets + 1);
  // Coming back fetches the profile again, and with it the next re-check is planned.
  EXPECT_TRUE(home.accessTimerPending());
}

TEST_F(HomeState, AnInactiveWindowWithATrayTicksAsHiddenAndADetachedOneStops) {
  tray_.markReady(true);
  AutoHomeState& home = shownHome();
  lifecycle_.setState(LifecycleState::inactive);
  EXPECT_TRUE(home.ticking());
  // Detached stops the ticks although the tray is still ready, so the tray alone does not keep
  // them going.
  lifecycle_.setState(LifecycleState::detached);
  EXPECT_FALSE(home.ticking());
  EXPECT_FALSE(home.accessTimerPending());
}

TEST_F(HomeState, TheForegroundTickRepaintsTheTermOnceAMinute) {
  // 30 s past a whole minute of the term, so the minute turns at 30 s.
  profiles_->answers = {[] { return autoProfile(kEpochMs / 1000 + 3 * 3'600 + 30); }};
  AutoHomeState& home = shownHome();
  ASSERT_EQ(home.termLabel(), "Subscription: 3 hours left");
  const int before = repaints_;
  // Sixty ticks give one repaint, because a tick that leaves the label as it was paints nothing.
  // Of 3 hours and 30 seconds a minute later 2 hours, 59 minutes and 30 seconds are left, and the
  // seconds are not shown.
  for (int tick = 0; tick < 60; ++tick) advance(1s);
  EXPECT_EQ(repaints_, before + 1);
  EXPECT_EQ(home.termLabel(), "Subscription: 2 hours 59 minutes left");
}

TEST_F(HomeState, AReadyTrayFollowsTheHomeAndLetsGoWhenItIsDisposed) {
  tray_.markReady(true);
  AutoHomeState& home = shownHome();
  EXPECT_EQ(tray_.owner, &home);
  EXPECT_TRUE(tray_.onCommand && tray_.onQuit && tray_.onWake && tray_.onRouteChanged);
  EXPECT_EQ(tray_.status(), AutoStatus::disconnected);
  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle();
  // Checked without settling: the tray must follow within the toggle itself, before the held start
  // gets any further.
  EXPECT_EQ(tray_.status(), AutoStatus::connecting);
  vpn_->startGate.open();
  settle();
  EXPECT_EQ(tray_.status(), AutoStatus::connected);

  // The hooks lead back into the home, so they have to be gone once it is disposed, or a tray
  // command would reach an object that no longer works.
  home.dispose();
  EXPECT_FALSE(tray_.owner);
  EXPECT_FALSE(tray_.onCommand || tray_.onQuit || tray_.onWake || tray_.onRouteChanged);
  EXPECT_FALSE(tray_.status());
  EXPECT_EQ(vpn_->current, AutoStatus::connected) << "disposing the home leaves the connection";
  const int reads = vpn_->statusReads;
  // Ten seconds would be enough for a tick in front or hidden, so an unchanged count shows that
  // the timer has stopped.
  advance(10s);
  EXPECT_EQ(vpn_->statusReads, reads);
}

TEST_F(HomeState, ATrayThatIsNotReadyGetsNoHooks) {
  shownHome();
  EXPECT_FALSE(tray_.owner);
  EXPECT_FALSE(tray_.onCommand);
}

TEST_F(HomeState, TheTrafficIsReadEachTickWhileConnectedAndShowsTheRoute) {
  AutoHomeState& home = shownHome();
  EXPECT_EQ(vpn_->statsReads, 0) << "nothing is read while disconnected";
  profiles_->answers = {[] { return routedProfile(); }};
  EXPECT_TRUE(finish(home.toggle()).value);
  int views = 0;
  QObject::connect(&home, &AutoHomeState::trafficChanged, [&] { ++views; });
  vpn_->stats = frame(10'000);
  advance(1s);
  vpn_->stats = frame(20'000);
  advance(1s);
  ASSERT_TRUE(home.traffic()->route);
  EXPECT_EQ(home.traffic()->route->country, "DE");
  EXPECT_EQ(home.traffic()->activeTag, "r1");
  EXPECT_GE(views, 1);

  // A clear of the view during a read drops the frame it brings.
  vpn_->statsGate.close();
  QCoro::Task<> reading = home.readTraffic();
  lifecycle_.setState(LifecycleState::inactive);  // clears the traffic (no tray)
  lifecycle_.setState(LifecycleState::resumed);
  // A higher count than before, so the late frame would add to the view if it were still accepted.
  vpn_->stats = frame(30'000);
  vpn_->statsGate.open();
  settle();
  EXPECT_TRUE(home.traffic()->points.empty());
}

TEST_F(HomeState, AChangeOfTheContainersNetworkClearsTheTraffic) {
  AutoHomeState& home = connectedHome();
  vpn_->stats = frame(10'000);
  advance(1s);
  ASSERT_FALSE(home.traffic()->points.empty());
  int views = 0;
  QObject::connect(&home, &AutoHomeState::trafficChanged, [&] { ++views; });
  link_->current.id = QStringLiteral("link-2");
  (void)finish(home.containers()->setNetwork(testing::homeSession(), link_->current));
  EXPECT_TRUE(home.traffic()->points.empty());
  // The clearing is announced once, so the view is not made to redraw an empty graph twice.
  EXPECT_EQ(views, 1);
}

}  // namespace
}  // namespace kalo::app
