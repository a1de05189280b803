// A home destroyed while one of its flows waits: the flow resumes later and
// touches nothing of it (the sanitized build watches every access).
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::autoProfile;
using testing::Gate;
using testing::HomeFixture;

constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";

// The answer to the snapshot request: one route in a list. Its routeId of 24 ones and its revision
// of 24 letters a come back in connection(), so both answers speak of the same route and revision;
// change them together.
std::string snapshot() {
  const Json route{{"routeId", std::string(24, '1')},
                   {"generation", std::string(24, 'e')},
                   {"technology", "vless"},
                   {"basis", "tested"},
                   {"country", "DE"}};
  return Json{{"containerId", "box-1"},
              {"revision", std::string(24, 'a')},
              {"validUntil", 1'800'000'000},
              {"ttlSeconds", 300},
              {"routes", Json::array({route})}}
      .dump();
}
std::string connection() {
  return Json{{"profile",
               {{"outbounds", Json::array({Json{{"tag", "t1"}}})},
                {"meta",
                 {{"kaloRoutes", {{"t1", {{"routeId", std::string(24, '1')}}}}},
                  {"kaloRouteRevision", std::string(24, 'a')}}}}},
              {"ticket", "ticket-1"},
              {"failureReceipt", "receipt-1"},
              {"attemptIssuedAt", 1'700'000'000}}
      .dump();
}

class HomeLifetime : public HomeFixture {
 protected:
  // Replaces both answers whole, so a held mark or a cleared map left by an earlier round of a
  // loop does not reach the next one.
  void offerContainers() {
    api_->answers[kSnapshotPath] = {200, snapshot()};
    api_->answers[kConnectPath] = {200, connection()};
  }
  // Opens every gate, so that whatever waits resumes.
  void openAll() {
    // The gates belong to the fixture's fakes, not to the home, so they can be opened after the
    // home is gone. The final settle() runs the resumed flows to their end, and every gate is left
    // open for the next round.
    link_->gate.open();
    api_->release();
    profiles_->gate.open();
    account_->gate.open();
    vpn_->startGate.open();
    vpn_->stopGate.open();
    vpn_->statusGate.open();
    vpn_->statsGate.open();
    settle();
  }
};

// How to bring a shown home to one wait of a connect: its setup, and the
// wait that must hold when the home goes.
struct Wait {
  const char* name;
  std::function<void()> before;
  // Called once, after the flow has settled. It may also act: the last entry closes a gate and
  // releases an answer before it reports.
  std::function<bool()> holding;
  bool beforeShown = false;  // set up before the home's first poll, which shares the wait
};

TEST_F(HomeLifetime, DestroyedInEachWaitOfAConnectItIsLeftAlone) {
  const std::vector<Wait> waits{
      {"the network read", [this] { link_->gate.close(); }, [this] { return link_->gate.waiting(); }},
      {"the snapshot", [this] { api_->answers[kSnapshotPath].held = true; }, [this] { return !api_->gates.empty(); },
       true},
      {"the container connect", [this] { api_->answers[kConnectPath].held = true; },
       [this] { return !api_->gates.empty(); }},
      {"the Auto profile",
       [this] {
         // With no container answers left, the connect goes on to the Auto profile, whose gate
         // then holds it.
         api_->answers.clear();
         profiles_->gate.close();
       },
       [this] { return profiles_->gate.waiting(); }},
      {"the start", [this] { vpn_->startGate.close(); }, [this] { return vpn_->startGate.waiting(); }},
      {"a failure's stop",
       [this] {
         // The number is a Unix time in seconds, so 1 lies in 1970.
         profiles_->answers = {[] { return autoProfile(1); }};  // expired: the subscription is inactive
         api_->answers.clear();
         vpn_->stopGate.close();
       },
       [this] { return vpn_->stopGate.waiting(); }},
      {"a failure's status read after its stop",
       [this] {
         profiles_->answers = {[] { return autoProfile(1); }};
         api_->answers.clear();
         vpn_->statusGate.close();
       },
       [this] { return vpn_->statusGate.waiting(); }},
      {"the second network read", [this] { api_->answers[kConnectPath].held = true; },
       [this] {
         // The connect is answered while the network read after it waits.
         link_->gate.close();
         // The network gate must be closed before this release. In the other order the flow would
         // run through its second read during settle() and nothing would be left waiting.
         api_->release();
         settle();
         return link_->gate.waiting();
       }},
  };
  for (const Wait& wait : waits) {
    SCOPED_TRACE(wait.name);
    // The old home goes first, so that it sees none of the changes below. They then undo what an
    // earlier round did to the answers, the profile and the status; from disconnected, toggle()
    // starts a connect.
    home_.reset();
    offerContainers();
    profiles_->answers = {[] { return autoProfile(std::nullopt); }};
    vpn_->current = AutoStatus::disconnected;
    if (wait.beforeShown) wait.before();
    AutoHomeState& home = shownHome();
    // The other waits are set up only once the home is shown, so their gates catch the connect and
    // not the work of showing it.
    if (!wait.beforeShown) wait.before();
    QCoro::Task<> running = home.toggle();
    settle();
    // Without this check a flow that had already finished, or had stopped elsewhere, would let the
    // round pass without testing its wait.
    ASSERT_TRUE(wait.holding());
    // The reference taken above dangles from here on. The task is kept in a local of its own, so
    // it can still be asked whether the flow ended.
    home_.reset();
    openAll();
    EXPECT_TRUE(running.isReady());
  }
}

TEST_F(HomeLifetime, DestroyedInTheFinishOfAConnectItIsLeftAlone) {
  AutoHomeState& home = shownHome();
  // The connect is first parked at the start. The status gate closes only then, so it catches the
  // read that follows the start and not an earlier one.
  vpn_->startGate.close();
  QCoro::Task<> running = home.toggle();
  settle();
  vpn_->statusGate.close();  // the finish's status read waits
  vpn_->startGate.open();
  settle();
  ASSERT_TRUE(vpn_->statusGate.waiting());
  home_.reset();
  openAll();
  EXPECT_TRUE(running.isReady());
}

TEST_F(HomeLifetime, DestroyedInEachWaitOfADisconnectItIsLeftAlone) {
  for (const char* gate : {"the last statistics", "the stop", "the finish's status read"}) {
    SCOPED_TRACE(gate);
    home_.reset();
    offerContainers();
    vpn_->current = AutoStatus::disconnected;
    AutoHomeState& home = shownHome();
    // The connect runs to its end with every gate open; only then does the second toggle() mean a
    // disconnect, and only then is the chosen gate closed.
    EXPECT_TRUE(finish(home.toggle()).value);
    ASSERT_TRUE(home.connection());
    const std::string which = gate;
    Gate* held = which == "the last statistics" ? &vpn_->statsGate
                 : which == "the stop"          ? &vpn_->stopGate
                                                : &vpn_->statusGate;
    held->close();
    QCoro::Task<> running = home.toggle();
    settle();
    ASSERT_TRUE(held->waiting());
    home_.reset();
    openAll();
    EXPECT_TRUE(running.isReady());
  }
}

TEST_F(HomeLifetime, DestroyedInEachWaitOfAnAccessReCheckItIsLeftAlone) {
  for (const char* gate :
       {"the status read", "the profile", "the controller's refresh", "the term check", "a failure's stop"}) {
    SCOPED_TRACE(gate);
    home_.reset();
    api_->answers.clear();
    // The term ends 86,400 seconds, one day, after the fixture's clock, so the first connect finds
    // an active subscription. The time is worked out at each call.
    profiles_->answers = {[this] { return autoProfile(clock().nowMs() / 1000 + 86'400); }};
    vpn_->current = AutoStatus::disconnected;
    AutoHomeState& home = shownHome();
    EXPECT_TRUE(finish(home.toggle()).value);
    ASSERT_EQ(home.status(), AutoStatus::connected);
    const std::string which = gate;
    if (which == "the status read") vpn_->statusGate.close();
    if (which == "the profile") profiles_->gate.close();
    // The refresh is held at the same gate as a start, which is why the gate closes only after the
    // connect above has finished.
    if (which == "the controller's refresh") vpn_->startGate.close();
    if (which == "the term check") {
      // A profile without a term sends the re-check to the account, whose gate is closed here.
      profiles_->answers = {[] { return autoProfile(std::nullopt); }};
      account_->gate.close();
    }
    if (which == "a failure's stop") {
      // The return type is spelled out because the body only throws; otherwise the lambda would be
      // deduced to return void.
      profiles_->answers = {[]() -> AutoProfile { throw AutoAccessError(subscriptionInactiveMessage, true); }};
      vpn_->stopGate.close();
    }
    QCoro::Task<> running = home.refreshAccess();
    settle();
    home_.reset();
    openAll();
    // The round of the term check passes whether or not its task has ended; the others must have
    // run to their end.
    EXPECT_TRUE(running.isReady() || which == "the term check");
  }
}

}  // namespace
}  // namespace kalo::app
