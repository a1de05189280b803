// The container poll and the move of a running container connection, over
// fakes and the real route containers, in virtual time.
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/route_builders.h"
#include "tests/app/features/android_auto/routes/lease_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex24;
using testing::HomeFixture;

constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";
constexpr char kFailurePath[] = "/v1/app/vpn-failure";
// Compared word for word with the snack messages, so a change of the English text has to be made
// here too.
const QString kFallback = QStringLiteral("The selected server is unavailable. Auto mode is connected.");

// Container "box-1" with confirmed routes `ids`.
std::string snapshot(const std::string& ids = "12") {
  return testing::snapshot(testing::routesOf(ids), {.attemptHistory = true});
}
// A connection of `ticket` whose tags t1, t2, ... carry routes `ids`, of
// runtime `runtime`, with a failure receipt.
std::string connection(const std::string& ids = "1", const std::string& ticket = "ticket-1",
                       const std::string& runtime = hex24('f')) {
  // The receipt and its issue time come with each connection, so a test that expects no failure
  // report cannot pass merely because there was nothing to report with.
  return testing::connection(testing::tagsFor(ids), {.ticket = ticket,
                                                     .failureReceipt = "receipt-1",
                                                     .attemptIssuedAt = testing::kAttemptIssuedAt,
                                                     .runtime = runtime});
}

// Each test connects a home, changes what the fakes answer, and then lets time pass or signals a
// route change. The request counts and the controller's log show what the home did about it.
class HomeUpkeep : public HomeFixture {
 protected:
  // The connect answer carries route 1 whatever routes the snapshot offers, so a test that wants
  // another route sets that answer itself.
  void offerContainers(const std::string& routes = "12") {
    api_->answers[kSnapshotPath] = {200, snapshot(routes)};
    api_->answers[kConnectPath] = {200, connection()};
  }
  // A home connected over the service's container connection.
  AutoHomeState& connectedHome(bool advanced = false) {
    offerContainers();
    AutoHomeState& home = shownHome();
    if (advanced) home.setAdvanced(true);
    settle();
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_TRUE(home.connection());
    return home;
  }
  // Needs at least one connect request on record, since back() on an empty list is undefined.
  Json lastConnect() { return Json::parse(api_->bodies[kConnectPath].back()); }
  std::size_t snapshots() const { return api_->count(kSnapshotPath); }
  std::size_t connects() const { return api_->count(kConnectPath); }
  // A traffic frame that puts a point on the chart.
  void showTraffic(AutoHomeState& home, std::int64_t bytes) {
    // Reads the statistics directly instead of waiting for the home's tick, so the frame has been
    // handled when this returns.
    vpn_->stats = testing::trafficFrame(hex24('a'), {{"t1", bytes, bytes}}, testing::kEpochMs);
    EXPECT_TRUE(finish(home.readTraffic()).value);
  }
};

// The network is read at second 30 but not at 28, and the snapshot count stays at one. By second
// 330 the snapshot has outlived its 300 s, so a poll asks the service once more.
TEST_F(HomeUpkeep, AnUnforcedPollReadsTheNetworkEvery30sAndAskesTheServiceOnlyForAStaleSnapshot) {
  offerContainers();
  shownHome();  // its first poll is forced
  ASSERT_EQ(snapshots(), 1u);
  const int reads = link_->reads;
  advance(28s);
  EXPECT_EQ(link_->reads, reads) << "the 2 s timer polls, but not before 30 s";
  advance(2s);
  EXPECT_EQ(link_->reads, reads + 1);
  EXPECT_EQ(snapshots(), 1u) << "the snapshot is fresh";
  advance(300s);  // the snapshot's 300 s are over
  EXPECT_EQ(snapshots(), 2u);
}

// Three seconds after the first poll an unforced one would be too early, and the missing route
// containers would hold it back for longer still. A route change and a wake of the desktop each
// get through both limits.
TEST_F(HomeUpkeep, AForcedPollRunsWithin30sAndWithoutRouteContainers) {
  AutoHomeState& home = shownHome();  // the service answers 404: no route containers
  ASSERT_TRUE(home.containers()->unavailableFor(testing::homeSession()));
  const std::size_t before = snapshots();
  advance(3s);
  home.routeChanged();
  settle();
  EXPECT_EQ(snapshots(), before + 1);
  EXPECT_TRUE(finish(home.desktopWake()).value);
  EXPECT_EQ(snapshots(), before + 2);
}

// The check at 59 minutes shows that the 30 s polls in between leave the service alone. The second
// step ends one second past the hour, when exactly one more request is due.
TEST_F(HomeUpkeep, WithoutRouteContainersUnforcedPollsAskTheServiceOnceAnHour) {
  shownHome();
  const std::size_t first = snapshots();
  advance(59min);
  EXPECT_EQ(snapshots(), first);
  advance(61s);
  EXPECT_EQ(snapshots(), first + 1);
}

// Two separate guards are tried: the home being busy with a connect, and a poll that has not
// finished. In both cases even a forced poll returns at once without reading the network, rather
// than queueing behind the other work.
TEST_F(HomeUpkeep, NoPollWhileConnectingOrWhileAnotherOperationIsBusy) {
  offerContainers();
  AutoHomeState& home = shownHome();
  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle();
  ASSERT_TRUE(home.busy());
  const int reads = link_->reads;
  EXPECT_TRUE(finish(home.pollContainer(true)).value);
  EXPECT_EQ(link_->reads, reads);
  vpn_->startGate.open();
  settle();
  ASSERT_FALSE(home.busy());
  link_->gate.close();  // a poll under way keeps the next one out
  // The task is kept in a variable because this poll has to stay suspended at the link's gate
  // while the second one is tried.
  QCoro::Task<> first = home.pollContainer(true);
  settle();
  EXPECT_TRUE(finish(home.pollContainer(true)).value);
  EXPECT_EQ(link_->reads, reads + 1);
  link_->gate.open();
  settle();
  EXPECT_TRUE(first.isReady());
}

// The error stays set, so the second read fails as well. What counts is that it happens at all: a
// failed poll must release the guard that keeps two polls apart, or the home would never poll
// again.
TEST_F(HomeUpkeep, ANetworkReadThatFailsEndsThePollAndTheNextOneRuns) {
  offerContainers();
  shownHome();
  const int reads = link_->reads;
  link_->error = std::make_exception_ptr(std::runtime_error("no link"));
  advance(30s);
  ASSERT_EQ(link_->reads, reads + 1);
  advance(30s);
  EXPECT_EQ(link_->reads, reads + 2);
}

// The service hands out a connection each time and the controller fails to take it up. The
// renewals fall at seconds 600, 660, 780, 1020, 1500, 2400 and 3300, well within the 70 minutes
// the loop allows. The tunnel already running stays connected, the user sees no message, and seven
// failures make a single report.
TEST_F(HomeUpkeep, FailedRenewalsWaitOneTwoFourEightThenFifteenMinutesAndReportOnce) {
  AutoHomeState& home = connectedHome();
  vpn_->refreshError = std::make_exception_ptr(PlatformException(QStringLiteral("engine_start")));
  std::vector<std::int64_t> at;  // minutes since the connect, at each renewal
  const std::size_t before = connects();
  // The clock moves in steps of one second, so the recorded values are seconds, and the division
  // by 60 below turns the gaps into minutes.
  for (int s = 1; s <= 70 * 60 && at.size() < 7; ++s) {
    advance(1s);
    if (connects() > before + at.size()) at.push_back(s);
  }
  ASSERT_EQ(at.size(), 7u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back((at[i] - at[i - 1]) / 60);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(at.front(), 600) << "the first renewal at the container's refresh interval";
  EXPECT_EQ(api_->count(kFailurePath), 1u);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_TRUE(snacks_.empty());
}

// Here the service has no connection to give. The tries fall at seconds 600, 660 and 780, and the
// last succeeds. The 599 quiet seconds after it rule out a further try at the four-minute step,
// and the next renewal comes a full 600 s after the success. Since no failed connection reached
// the controller, no failure is reported.
TEST_F(HomeUpkeep, ARenewalWithoutAConnectionWaitsOnTheBackoffAndASuccessResetsIt) {
  AutoHomeState& home = connectedHome();
  api_->answers[kConnectPath] = {503, ""};
  const std::size_t before = connects();
  advance(600s);
  ASSERT_EQ(connects(), before + 1);
  advance(60s);
  ASSERT_EQ(connects(), before + 2);  // after 1 minute
  api_->answers[kConnectPath] = {200, connection("1", "ticket-2")};
  advance(120s);
  ASSERT_EQ(connects(), before + 3);  // after 2 minutes, and it works
  EXPECT_EQ(home.connection()->ticket, "ticket-2");
  EXPECT_EQ(lastConnect().value("keepRoutes", Json()), Json::array({hex24('1')})) << "an automatic renewal keeps";
  advance(599s);
  EXPECT_EQ(connects(), before + 3);
  advance(1s);
  EXPECT_EQ(connects(), before + 4) << "back on the 600 s interval";
  EXPECT_EQ(api_->count(kFailurePath), 0u);
}

// The traffic view belongs to one runtime and its set of tags. A new ticket alone leaves the chart
// as it is, while another runtime, or a second tag t2 beside t1, empties it.
TEST_F(HomeUpkeep, ARenewalOfTheSameRuntimeKeepsTheTrafficAndAnotherStartsItAfresh) {
  struct Case {
    const char* name;
    std::string answer;
    bool kept;
  };
  for (const Case& c : {
           Case{"same container, tags and runtime", connection("1", "ticket-2"), true},
           Case{"another runtime", connection("1", "ticket-2", hex24('9')), false},
           Case{"other tags", connection("12", "ticket-2"), false},
       }) {
    SCOPED_TRACE(c.name);
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    // Connecting also puts the ticket-1 answer back, so ticket-2 further down proves a renewal in
    // each case.
    AutoHomeState& home = connectedHome();
    showTraffic(home, 1000);
    advance(1s);
    showTraffic(home, 5000);
    ASSERT_FALSE(home.traffic()->points.empty());
    api_->answers[kConnectPath] = {200, c.answer};
    // Renews at once, without waiting for the 600 s interval.
    EXPECT_TRUE(finish(home.refreshAccess()).value);
    EXPECT_EQ(home.connection()->ticket, "ticket-2");
    EXPECT_EQ(home.traffic()->points.empty(), !c.kept);
  }
}

// Both answers for the new network are set before the route change, since the poll it forces reads
// the snapshot and moves the connection in one go. Route 1 is not in that snapshot, so the request
// drops to automatic mode, the selection is cleared and the message appears exactly once.
TEST_F(HomeUpkeep, AfterANetworkChangeAManualRouteTheNewSnapshotLacksFallsBackToAutoAndSaysSo) {
  AutoHomeState& home = connectedHome(/*advanced=*/true);
  ASSERT_TRUE(home.connection()->selected);
  EXPECT_EQ(lastConnect().value("mode", ""), "manual");
  api_->answers[kSnapshotPath] = {200, snapshot("3")};  // route 1 is gone on the new network
  api_->answers[kConnectPath] = {200, connection("3", "ticket-3")};
  link_->current.id = QStringLiteral("link-2");
  home.routeChanged();
  settle();
  EXPECT_EQ(lastConnect().value("mode", ""), "auto");
  ASSERT_TRUE(home.connection());
  EXPECT_EQ(home.connection()->ticket, "ticket-3");
  EXPECT_FALSE(home.connection()->selected);
  EXPECT_EQ(snacks_, std::vector<QString>{kFallback});
}

// The chosen route now stands second in the snapshot, so the test fails if the home goes by
// position or simply takes the first route.
TEST_F(HomeUpkeep, AfterANetworkChangeAManualRouteTheNewSnapshotListsStaysManualOnIt) {
  AutoHomeState& home = connectedHome(/*advanced=*/true);
  ASSERT_TRUE(home.connection()->selected);
  const std::string route = home.connection()->selected->routeId;
  api_->answers[kSnapshotPath] = {200, snapshot("31")};  // the route is there, second
  api_->answers[kConnectPath] = {200, connection("1", "ticket-2")};
  link_->current.id = QStringLiteral("link-2");
  home.routeChanged();
  settle();
  EXPECT_EQ(lastConnect().value("mode", ""), "manual");
  EXPECT_EQ(lastConnect().value("routeId", ""), route);
  ASSERT_TRUE(home.connection());
  EXPECT_EQ(home.connection()->ticket, "ticket-2");
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(HomeUpkeep, AMoveGivesUpWhenTheUserDisconnectsDuringItsWait) {
  AutoHomeState& home = connectedHome();
  // The third value holds the answer back, which stops the move halfway with the home still busy.
  api_->answers[kConnectPath] = {200, connection("2", "ticket-2"), true};
  link_->current.id = QStringLiteral("link-2");
  home.routeChanged();
  settle();
  ASSERT_TRUE(home.busy());
  ASSERT_FALSE(api_->gates.empty());
  const std::size_t starts = vpn_->started.size();
  EXPECT_TRUE(finish(home.toggle()).value);  // a disconnect goes through a busy home
  // The hold is lifted before the release, so a later connect request would not wait. The late
  // answer then reaches a move whose connection the user has already ended, and it must be
  // dropped.
  api_->answers[kConnectPath].held = false;
  api_->release();
  settle();
  EXPECT_EQ(vpn_->started.size(), starts) << "the moved connection is never started";
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(home.connection());
  EXPECT_FALSE(home.busy());
}

// The probe runs at second 0 and the forced polls at 29 and 58 come too soon for another. At
// second 61 a probe is due again, so its absence there can only come from the refusal.
TEST_F(HomeUpkeep, ARefusalTheForcedPollFindsIsShownAndNoProbeFollows) {
  offerContainers();
  api_->answers[kSnapshotPath] = {200,
                                  testing::snapshot(testing::routesOf("12"), {.attemptHistory = true, .probes = "1"})};
  AutoHomeState& home = shownHome();
  home.routeChanged();  // with the status known, a poll probes route 1
  settle();
  ASSERT_EQ(probes_->calls.size(), 1u);
  // Forced polls keep the unforced ones away until the minute of the
  // probes is over.
  for (int i = 0; i < 2; ++i) {
    // Kept below 30 s, so no unforced poll comes in between and takes the due probe first.
    advance(29s);
    home.routeChanged();
    settle();
  }
  advance(3s);
  ASSERT_EQ(probes_->calls.size(), 1u);
  api_->answers[kSnapshotPath] = {409, R"({"detail":"telegram_login_required"})"};
  home.routeChanged();
  settle();
  EXPECT_EQ(session_->logouts, 1) << "shown: a demanded Telegram sign-in signs out";
  EXPECT_EQ(probes_->calls.size(), 1u) << "no probe after a refusal";
}

// The snapshot still lists routes but each connect fails. After a network change the old
// connection cannot simply be kept, so the home moves to the Auto profile. The last log entry is a
// refresh, which means the running tunnel was switched over and not stopped.
TEST_F(HomeUpkeep, AfterANetworkChangeWithoutAnyConnectionTheAutoProfileTakesOver) {
  AutoHomeState& home = connectedHome(/*advanced=*/true);
  api_->answers[kConnectPath] = {503, ""};
  link_->current.id = QStringLiteral("link-2");
  home.routeChanged();
  settle();
  EXPECT_FALSE(home.connection());
  ASSERT_TRUE(home.profile());
  EXPECT_EQ(vpn_->log.back(), "refresh");
  EXPECT_EQ(snacks_, std::vector<QString>{kFallback});
}

// Unlike a move after a network change, a handover that gets no connection leaves everything as it
// was: the same ticket, no new start and a home free for the next operation.
TEST_F(HomeUpkeep, AHandoverWithoutAConnectionKeepsTheRunningOne) {
  AutoHomeState& home = connectedHome();
  const std::string ticket = home.connection()->ticket;
  api_->answers[kConnectPath] = {503, ""};
  const std::size_t starts = vpn_->started.size();
  EXPECT_TRUE(finish(home.moveContainerConnection(
                         testing::homeSession(), {.renew = true, .serviceHandover = true, .requiredRoute = hex24('2')}))
                  .value);
  EXPECT_EQ(home.connection()->ticket, ticket);
  EXPECT_EQ(vpn_->started.size(), starts);
  EXPECT_FALSE(home.busy());
}

// The fake controller takes one start at a time, and the one begun here directly blocks the
// renewal. The home must go on showing ticket-1, because that is what still runs; ticket-2 may
// appear only once the controller has accepted it. The second renewal shows that the refusal
// leaves nothing stuck.
TEST_F(HomeUpkeep, AMoveTheControllerDoesNotTakeLeavesTheRunningConnectionOnShow) {
  AutoHomeState& home = connectedHome();
  vpn_->oneStartAtATime = true;
  vpn_->startGate.close();
  QCoro::Task<bool> held = vpn_->start(testing::autoProfile(std::nullopt), true);  // another start waits
  ASSERT_TRUE(vpn_->startGate.waiting());
  api_->answers[kConnectPath] = {200, connection("1", "ticket-2", hex24('9'))};
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_EQ(home.connection()->ticket, "ticket-1");
  EXPECT_FALSE(home.busy());
  vpn_->startGate.open();
  settle();
  ASSERT_TRUE(held.isReady());
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_EQ(home.connection()->ticket, "ticket-2");
}

// A home connected over the offline lease of its cellular network: the
// service could not be reached when the user connected.
class HomeLeaseHandover : public HomeUpkeep {
 protected:
  // The stores are set for MobileLease as a whole, not for one home, and the reader captures this
  // fixture. The lease has to be stored before a home connects.
  HomeLeaseHandover() {
    MobileLease::useStores([this](std::string key) { return readSecure(std::move(key)); }, store());
    secure_.entries()[testing::kLeaseKey] = testing::leaseText(testing::leaseOf());
  }
  // The home goes first, while the stores it may still read are in place. Left to the base class,
  // it would outlive secure_, since members of a derived class are destroyed before those of its
  // base. Clearing the stores then keeps the captured pointer from reaching the next test.
  ~HomeLeaseHandover() override {
    home_.reset();
    MobileLease::useStores({}, {});
  }
  // Takes the key by value so that the coroutine owns it for as long as it runs.
  QCoro::Task<std::optional<std::string>> readSecure(std::string key) { co_return secure_.read(key); }
  // The cellular transport and the failing snapshot must both be set before the home is shown. A
  // lease connection is recognised by a lease generation without a container connection, and by
  // the absence of any connect request.
  AutoHomeState& leaseHome() {
    link_->current.transport = QStringLiteral("cellular");
    api_->answers[kSnapshotPath] = {503, ""};
    AutoHomeState& home = shownHome();
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_FALSE(home.connection());
    EXPECT_TRUE(home.leaseGeneration());
    EXPECT_EQ(api_->count(kConnectPath), 0u);
    return home;
  }
  // A lease home made afresh, for a case of a table.
  AutoHomeState& freshLeaseHome() {
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    // Both records are emptied, so the check for zero connects in leaseHome holds again after a
    // case that did send one.
    api_->bodies.clear();
    api_->seen.clear();
    return leaseHome();
  }
  testing_support::MemorySecureStore secure_;
};

// In both cases the home asks for a connection exactly once. Success replaces the lease on the
// running tunnel and clears the lease generation. Failure must leave the controller's log, the
// profile text and the lease generation as they were, because the lease is then the only
// connection the user has.
TEST_F(HomeLeaseHandover, TheFirstSnapshotHandsTheLeaseConnectionToTheServiceOrKeepsItWithoutAConnection) {
  struct Case {
    const char* name;
    testing::PathAdapter::Answer connect;
    bool handedOver;
  };
  for (const Case& c : {
           Case{"a connection", {200, connection("1", "ticket-2")}, true},
           Case{"no connection", {503, ""}, false},
       }) {
    SCOPED_TRACE(c.name);
    AutoHomeState& home = freshLeaseHome();
    ASSERT_TRUE(home.profile());
    const std::string lease = home.profile()->profile();
    const std::size_t starts = vpn_->started.size();
    // A copy, not a reference, since it is compared with the log after the poll.
    const std::vector<std::string> log = vpn_->log;
    const int gets = profiles_->gets;
    api_->answers[kSnapshotPath] = {200, snapshot()};  // the service is back
    api_->answers[kConnectPath] = c.connect;
    advance(61s);  // the next poll that asks the service

    ASSERT_EQ(connects(), 1u);
    EXPECT_EQ(lastConnect().value("mode", ""), "auto");
    EXPECT_FALSE(lastConnect().contains("keepRoutes")) << "nothing of the lease to keep";
    EXPECT_EQ(profiles_->gets, gets) << "a handover never falls back to the Auto profile";
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_FALSE(home.busy());
    EXPECT_TRUE(snacks_.empty());
    if (c.handedOver) {
      ASSERT_EQ(vpn_->started.size(), starts + 1);
      EXPECT_EQ(vpn_->started.back().containerTicket(), "ticket-2");
      EXPECT_EQ(vpn_->log.back(), "refresh") << "onto the running tunnel";
      ASSERT_TRUE(home.connection());
      EXPECT_EQ(home.connection()->ticket, "ticket-2");
      EXPECT_FALSE(home.leaseGeneration());
    } else {
      EXPECT_EQ(vpn_->started.size(), starts);
      EXPECT_EQ(vpn_->log, log) << "the lease connection runs on untouched";
      EXPECT_FALSE(home.connection());
      EXPECT_TRUE(home.leaseGeneration());
      ASSERT_TRUE(home.profile());
      EXPECT_EQ(home.profile()->profile(), lease);
    }
  }
}

// Only the transport changes; the link keeps its id and the service still answers 503. The
// decision therefore rests on the network read alone, and a lease meant for cellular is not
// carried over to another kind of link.
TEST_F(HomeLeaseHandover, TheLeaseConnectionStopsAtThePollThatFindsTheMachineOffCellular) {
  struct Case {
    const char* transport;
    bool stops;
  };
  for (const Case& c : {
           Case{"cellular", false},
           Case{"wifi", true},
           Case{"ethernet", true},
       }) {
    SCOPED_TRACE(c.transport);
    AutoHomeState& home = freshLeaseHome();
    ASSERT_TRUE(home.profile());
    const std::string lease = home.profile()->profile();
    const std::vector<std::string> log = vpn_->log;
    const int reads = link_->reads;
    link_->current.transport = QString::fromLatin1(c.transport);
    advance(30s);  // the next poll reads the network
    ASSERT_EQ(link_->reads, reads + 1);

    EXPECT_EQ(connects(), 0u);
    EXPECT_TRUE(snacks_.empty());
    EXPECT_FALSE(home.busy());
    if (c.stops) {
      // The whole log is compared, so a refresh or a second stop would fail the test as well.
      std::vector<std::string> stopped = log;
      stopped.push_back("stop");
      EXPECT_EQ(vpn_->log, stopped) << "the tunnel is stopped, nothing started";
      EXPECT_FALSE(home.leaseGeneration());
      // The lease generation is gone as soon as the poll stops the tunnel, while the status and
      // the profile on show follow only when the home next reads the controller's status.
      advance(2s);  // the next status read
      EXPECT_EQ(home.status(), AutoStatus::disconnected);
      EXPECT_FALSE(home.profile());
    } else {
      EXPECT_EQ(vpn_->log, log) << "the lease connection runs on untouched";
      EXPECT_TRUE(home.leaseGeneration());
      EXPECT_EQ(home.status(), AutoStatus::connected);
      ASSERT_TRUE(home.profile());
      EXPECT_EQ(home.profile()->profile(), lease);
    }
  }
}

}  // namespace
}  // namespace kalo::app
