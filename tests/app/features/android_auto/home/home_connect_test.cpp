// The connect and disconnect flow over fakes and the real route containers,
// in virtual time.
#include "app/core/api/http_client_error.h"
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_failure.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/route_builders.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::autoProfile;
using testing::hex24;
using testing::HomeFixture;
using testing::PathAdapter;
using testing::route;

// The fake service keeps its answers, request bodies and counts by path, so the snapshot and the
// connect can be answered and counted apart.
constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";

// Unless a test calls offerContainers(), the service has no containers and a connect runs over the
// Auto profile. The tests that want containers call it before the home is shown, so the home finds
// them from its first request on.
class HomeConnect : public HomeFixture {
 protected:
  // The service offers route containers on the network: routes 1 (DE) and
  // 2 (FR), both confirmed and so Advanced routes, and a connection over
  // route 1 as tag "t1", with a failure receipt.
  void offerContainers() {
    // The character given to route() stands for its id: '1' here is the hex24('1') that a manual
    // connect later asks for.
    api_->answers[kSnapshotPath] = {200,
                                    testing::snapshot({route('1', "DE"), route('2', "FR")}, {.attemptHistory = true})};
    api_->answers[kConnectPath] = {
        200, testing::connection({{"t1", '1'}},
                                 {.failureReceipt = "receipt-1", .attemptIssuedAt = testing::kAttemptIssuedAt})};
  }
  // Reads the body as it was sent. There must have been a connect request already, since back() on
  // an empty list is undefined.
  Json lastConnect() { return Json::parse(api_->bodies[kConnectPath].back()); }
  // The home's status set to `status` through a read.
  void showStatus(AutoHomeState& home, AutoStatus status) {
    // Goes through a read, so the home takes the status over without a start or stop being logged.
    // A failing ASSERT here ends this helper only, and the test runs on.
    vpn_->current = status;
    EXPECT_TRUE(finish(home.readStatus()).value);
    ASSERT_EQ(home.status(), status);
  }
};

TEST_F(HomeConnect, EachStatusAnswersEachRequestAsTheTableSays) {
  struct Case {
    std::optional<AutoStatus> status;
    bool cancel;
    std::vector<std::string> log;
  };
  // The rows are the five statuses, counting none, by the two requests, and disconnecting adds two
  // more. A plain request starts from disconnected and stops from connected; a cancel stops from
  // connecting. The remaining pairs leave the controller alone, an unknown status among them.
  for (const Case& c : {
           Case{std::nullopt, false, {}},
           Case{std::nullopt, true, {}},
           Case{AutoStatus::disconnected, false, {"start"}},
           Case{AutoStatus::disconnected, true, {}},
           Case{AutoStatus::connecting, true, {"stop"}},
           Case{AutoStatus::connecting, false, {}},
           Case{AutoStatus::connected, false, {"stop"}},
           Case{AutoStatus::connected, true, {}},
           Case{AutoStatus::disconnecting, false, {}},
           Case{AutoStatus::disconnecting, true, {}},
       }) {
    SCOPED_TRACE(::testing::Message() << (c.status ? autoStatusName(*c.status).toStdString() : "none")
                                      << (c.cancel ? " cancel" : " plain"));
    home_.reset();
    // The rows without a status leave this error set, and the next home could not read its status
    // if it stayed.
    vpn_->statusError = nullptr;
    AutoHomeState& home = shownHome();
    if (c.status) {
      showStatus(home, *c.status);
    } else {
      vpn_->statusError = std::make_exception_ptr(std::runtime_error("no status"));
      EXPECT_TRUE(finish(home.readStatus()).value);
      ASSERT_FALSE(home.status());
    }
    // Emptied after the setup, so the log holds what this one toggle caused.
    vpn_->log.clear();
    EXPECT_TRUE(finish(home.toggle(c.cancel)).value);
    EXPECT_EQ(vpn_->log, c.log);
  }
}

TEST_F(HomeConnect, AConnectWhileBusyDoesNothingButADisconnectGoesThrough) {
  AutoHomeState& home = shownHome();
  // The toggle runs up to the closed gate within the call, so the home is busy by the next line
  // without settling. The second toggle then has a start under way to meet.
  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle();
  ASSERT_TRUE(home.busy());
  EXPECT_EQ(home.status(), AutoStatus::connecting);
  EXPECT_TRUE(finish(home.toggle()).value) << "plain while connecting";
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"start"});
  vpn_->startGate.open();
  settle();
  EXPECT_FALSE(home.busy());
}

// The whole course of a container connection: the service is asked under the attempt's id, the
// connection it returns is kept with its ticket and directory, and the stages are noted in order.
// The disconnect drops both the connection and the attempt's id.
TEST_F(HomeConnect, OverAContainerConnectionTheAttemptIsNotedStageByStage) {
  offerContainers();
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  ASSERT_TRUE(home.connection());
  EXPECT_EQ(home.connection()->ticket, "ticket-1");
  EXPECT_EQ(home.directory().revision, hex24('a'));
  ASSERT_TRUE(home.attemptId());
  EXPECT_EQ(lastConnect()["mode"], "auto");
  // The service and the home must use the same id, or the stages noted here could not be matched
  // to the service's attempt.
  EXPECT_EQ(lastConnect()["attemptId"], *home.attemptId());
  EXPECT_EQ(profiles_->gets, 1) << "only the first frame's re-check fetched the Auto profile";
  EXPECT_EQ(stages(), (std::vector<std::string>{"begin", "profile_requested", "profile_remote", "engine_started"}));
  EXPECT_TRUE(snacks_.empty());

  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(home.connection());
  EXPECT_FALSE(home.attemptId());
  EXPECT_EQ(stages().back(), "stopped");
}

// Three toggles: connect, disconnect, connect. The first learns from the 404 that the account has
// no containers, and the last goes straight to the Auto profile, so neither the network reads nor
// the snapshot requests go up.
TEST_F(HomeConnect, WithoutRouteContainersTheSecondConnectNeitherReadsTheNetworkNorAsks) {
  AutoHomeState& home = shownHome();  // the service answers 404: no containers for this account
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_FALSE(home.connection());
  ASSERT_TRUE(home.profile());
  EXPECT_TRUE(finish(home.toggle()).value);

  const int reads = link_->reads;
  const std::size_t snapshots = api_->count(kSnapshotPath);
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_EQ(link_->reads, reads);
  EXPECT_EQ(api_->count(kSnapshotPath), snapshots);
  std::vector<std::string> all = stages();
  // The last three stages belong to the second connect. Unlike over a container, there is no
  // profile_requested between begin and profile_remote, as no connection was asked for.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"begin", "profile_remote", "engine_started"}));
}

// With no route chosen, the snapshot's order decides: route 1 stands before route 2 and is sent as
// a manual choice. As Advanced was honoured, there is no fallback notice.
TEST_F(HomeConnect, AdvancedWithoutAChoiceAsksForTheFreshSnapshotsFirstAdvancedRoute) {
  offerContainers();
  AutoHomeState& home = shownHome();
  home.setAdvanced(true);
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(lastConnect()["mode"], "manual");
  EXPECT_EQ(lastConnect()["routeId"], hex24('1'));
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(HomeConnect, AdvancedWhoseNetworkChangesWhileItIsReadFallsBackToAutoAndSaysSo) {
  offerContainers();
  AutoHomeState& home = shownHome();
  // The route list as the user saw it on this network.
  (void)finish(home.containers()->setNetwork(testing::homeSession(), link_->current));
  (void)finish(home.containers()->getSnapshot(testing::homeSession()));
  // Without a selection made on the old network, the change below would have nothing to make
  // invalid.
  ASSERT_TRUE(home.containers()->advancedSelection());
  home.setAdvanced(true);
  const int gets = profiles_->gets;
  // The change has to fall between the start of the connect and the answer of its network read.
  // The closed gate holds the toggle at that read while the id is swapped.
  link_->gate.close();
  QCoro::Task<> connecting = home.toggle();
  link_->current.id = QStringLiteral("link-2");  // another network
  link_->gate.open();
  settle();
  EXPECT_EQ(home.status(), AutoStatus::connected);
  // No connection was even asked for: the choice belonged to the network before, so the connect
  // went over to the Auto profile, fetched once.
  EXPECT_EQ(api_->count(kConnectPath), 0u);
  EXPECT_FALSE(home.connection());
  EXPECT_EQ(profiles_->gets, gets + 1);
  EXPECT_EQ(snacks_, std::vector<QString>{"The selected server is unavailable. Auto mode is connected."});
}

// Here the network changes later than in the test above, after the request has gone out. The
// answer is good but made for the old network, so it is dropped, and the home still connects, over
// the Auto profile.
TEST_F(HomeConnect, AConnectionMadeForANetworkTheMachineHasLeftIsDropped) {
  offerContainers();
  AutoHomeState& home = shownHome();
  api_->answers[kConnectPath].held = true;
  QCoro::Task<> connecting = home.toggle();
  settle();
  ASSERT_EQ(api_->gates.size(), 1u);
  link_->current.id = QStringLiteral("link-2");
  api_->release();
  settle();
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_FALSE(home.connection());
  // One fetch by the first frame's re-check and one by this connect after it dropped the
  // container's answer.
  EXPECT_EQ(profiles_->gets, 2);
}

TEST_F(HomeConnect, ForceAutoConnectsAutomaticallyWithoutTheFallbackNotice) {
  offerContainers();
  AutoHomeState& home = shownHome();
  home.setAdvanced(true);
  // The arguments are cancel, then forceAuto. The containers are still used, but asked in auto
  // mode in spite of Advanced.
  EXPECT_TRUE(finish(home.toggle(false, true)).value);
  EXPECT_EQ(lastConnect()["mode"], "auto");
  EXPECT_TRUE(snacks_.empty());

  // Without containers, Auto mode from the tray shows no notice either.
  home_.reset();
  api_->answers.clear();
  // The first half left the controller connected. A new home would read that, and its toggle would
  // disconnect.
  vpn_->current = AutoStatus::disconnected;
  AutoHomeState& again = shownHome();
  again.setAdvanced(true);
  EXPECT_TRUE(finish(again.toggle(false, true)).value);
  EXPECT_EQ(again.status(), AutoStatus::connected);
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(HomeConnect, ACancelWhileStartingStopsAtOnceAndLeavesNoFailureNorRecord) {
  offerContainers();
  AutoHomeState& home = shownHome();
  // Both gates are closed to hold the two moments apart: the start waiting at the controller, and
  // the stop that has been sent but has not ended. The start's gate is not opened again; the stop
  // is what ends the start.
  vpn_->startGate.close();
  vpn_->stopGate.close();
  QCoro::Task<> connecting = home.toggle();
  ASSERT_EQ(home.status(), AutoStatus::connecting);
  ASSERT_TRUE(vpn_->startGate.waiting());
  QCoro::Task<> cancelling = home.toggle(true);
  EXPECT_EQ(home.status(), AutoStatus::disconnecting);
  EXPECT_NE(stages().back(), "cancelled") << "noted once the controller has stopped";
  vpn_->stopGate.open();
  settle();
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(home.failure());
  EXPECT_EQ(stages().back(), "cancelled");
  EXPECT_EQ(failureRecords(), 0u) << "a cancel is no failure of the route";
  EXPECT_FALSE(home.busy());
}

// The stop goes straight to the controller, past the home, so no cancel was noted. The home still
// has to tell a start that was stopped from one that failed, or a good route would get a failure
// record.
TEST_F(HomeConnect, AStartEndedByAStopFromElsewhereIsNoFailureOfTheRoute) {
  offerContainers();
  AutoHomeState& home = shownHome();
  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle();
  ASSERT_TRUE(vpn_->startGate.waiting());
  (void)finish(vpn_->stop());  // as the session gate's or the tray's stop does
  advance(1s);
  EXPECT_EQ(failureRecords(), 0u);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
}

TEST_F(HomeConnect, AContainerConnectionThatFailsToStartIsRecordedOnce) {
  offerContainers();
  AutoHomeState& home = shownHome();
  vpn_->startError = std::make_exception_ptr(PlatformException(QStringLiteral("engine_core_start")));
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(failureRecords(), 1u);
  // stages() also fills in the reasons when given a vector, and the last one goes with the last
  // stage.
  std::vector<std::string> reasons;
  EXPECT_EQ(stages(&reasons).back(), "failed");
  EXPECT_EQ(reasons.back(), "engine");
  ASSERT_TRUE(home.failure());
  EXPECT_EQ(home.failure()->message(), "Something went wrong. Please try again. (code: engine_core_start)");
  EXPECT_TRUE(home.failure()->retry);

  // A refused permission is no failure of the route.
  home_.reset();
  AutoHomeState& again = shownHome();
  vpn_->startError = std::make_exception_ptr(PlatformException(QStringLiteral("permission")));
  EXPECT_TRUE(finish(again.toggle()).value);
  // Still the one record of the first half, as the count is not reset with the home.
  EXPECT_EQ(failureRecords(), 1u);
}

TEST_F(HomeConnect, ADisconnectWaitsAtMost400MsForTheLastStatistics) {
  offerContainers();
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(finish(home.toggle()).value);
  ASSERT_TRUE(home.connection());
  vpn_->statsGate.close();
  QCoro::Task<> stopping = home.toggle();
  // 399 ms and then 1 ms meet the limit exactly: no stop yet at 399, the stop at 400, though the
  // statistics have still not come.
  advance(399ms);
  EXPECT_EQ(vpn_->log.back(), "start");
  advance(1ms);
  EXPECT_EQ(vpn_->log.back(), "stop");
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  vpn_->statsGate.open();
  settle();
}

TEST_F(HomeConnect, AnExpiredProfileIsRefusedAsAnInactiveSubscription) {
  // The home is shown with a good profile first, so the expired one is met by the connect and not
  // by the opening re-check.
  AutoHomeState& home = shownHome();
  // One second before the present second, so the profile is already past when it arrives.
  profiles_->answers = {[this] { return autoProfile(clock().nowMs() / 1000 - 1); }};
  EXPECT_TRUE(finish(home.toggle()).value);
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"stop"}) << "never started; stopped for the inactive subscription";
  EXPECT_FALSE(home.failure());
  EXPECT_EQ(home.termLabel(), "Subscription inactive");
  std::vector<std::string> reasons;
  EXPECT_EQ(stages(&reasons).back(), "failed");
  EXPECT_EQ(reasons.back(), "inactive");
}

// One error is told in two ways: the home's failure has a code and a message for the user, and the
// noted attempt has the short reason "transport".
TEST_F(HomeConnect, ATransportErrorOfTheServiceFailsTheConnectWithItsCode) {
  AutoHomeState& home = shownHome();
  profiles_->answers = {
      []() -> AutoProfile { throw HttpClientError(HttpClientError::Type::connection, "refused", ApiRequest{}); }};
  EXPECT_TRUE(finish(home.toggle()).value);
  ASSERT_TRUE(home.failure());
  EXPECT_EQ(home.failure()->code, "profile_network");
  EXPECT_EQ(home.failure()->message(), "No connection to the server. Check your internet.");
  std::vector<std::string> reasons;
  stages(&reasons);
  EXPECT_EQ(reasons.back(), "transport");
}

TEST(HomeFailureReason, EachKindOfErrorHasItsReason) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* reason;
  };
  // The two AutoAccessError rows share one message and differ in the second argument, so the
  // reason cannot come from the text. A platform code counts as permission whatever its case and
  // even with more text after it; the other two codes give "engine". A cancel or a stopped tunnel
  // has no reason of its own and gives "unknown".
  for (const Case& c : {
           Case{"transport",
                std::make_exception_ptr(HttpClientError(HttpClientError::Type::connectTimeout, "late", ApiRequest{})),
                "transport"},
           Case{"inactive", std::make_exception_ptr(AutoAccessError(subscriptionInactiveMessage, true)), "inactive"},
           Case{"unavailable", std::make_exception_ptr(AutoAccessError(subscriptionInactiveMessage, false)),
                "unavailable"},
           Case{"no containers", std::make_exception_ptr(ContainerRoutesUnavailable()), "unavailable"},
           Case{"permission", std::make_exception_ptr(PlatformException(QStringLiteral("permission"))), "permission"},
           Case{"PERMISSION", std::make_exception_ptr(PlatformException(QStringLiteral("PERMISSION_denied"))),
                "permission"},
           Case{"tunnel", std::make_exception_ptr(PlatformException(QStringLiteral("tunnel"))), "engine"},
           Case{"engine", std::make_exception_ptr(PlatformException(QStringLiteral("engine_core_start"))), "engine"},
           Case{"telegram", std::make_exception_ptr(TelegramLoginRequired()), "unknown"},
           Case{"state", std::make_exception_ptr(AutoVpnStateError("Tunnel stopped")), "unknown"},
           Case{"cancel", std::make_exception_ptr(AutoVpnCancelled()), "unknown"},
           Case{"other", std::make_exception_ptr(std::runtime_error("format")), "unknown"},
       }) {
    EXPECT_EQ(failureReason(c.error), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace kalo::app
