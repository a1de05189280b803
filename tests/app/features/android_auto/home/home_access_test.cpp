// The access re-check and the account's term check, in virtual time.
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::autoProfile;
using testing::HomeFixture;

// The helpers work in virtual time: expiries are counted from the fixture's clock, so a test can
// move that clock and know to the second what is left of a term.
class HomeAccess : public HomeFixture {
 protected:
  // The clock counts milliseconds and a profile's expiry is in seconds, so the remainder is
  // dropped: 1,999 ms is second 1.
  std::int64_t nowS() { return clock().nowMs() / 1000; }
  // Every fetch answers a profile expiring `in` from the fetch (none: no
  // expiry), with `interval`.
  void answer(std::optional<std::chrono::seconds> in, std::optional<std::chrono::seconds> interval = std::nullopt) {
    // The lambda reads the clock when the fetch runs, not when answer() is called, so a later
    // re-check gets an expiry counted from its own moment. Assigning the list replaces the answers
    // set before.
    profiles_->answers = {[this, in, interval] {
      return autoProfile(in ? std::optional(nowS() + in->count()) : std::nullopt, interval);
    }};
  }
  static SubscriptionSummary subscription(const char* status, std::optional<QDateTime> expiresAt) {
    return SubscriptionSummary{QString::fromLatin1(status), expiresAt};
  }
};

// The wait is the shorter of the interval and the time to the expiry: 24 h against 600 s gives 600
// s, and so does 10 min against 24 h. With neither, the home falls back to 3,600 s and asks the
// account once for the term.
TEST_F(HomeAccess, TheNextReCheckComesAtTheIntervalButNeverAfterTheExpiry) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expiresIn;
    std::optional<std::chrono::seconds> interval;
    std::chrono::seconds next;
    int termChecks;
  };
  for (const Case& c : {
           Case{"a day's interval, the expiry in 10 min", 600s, 24h, 600s, 0},
           Case{"10 min interval, the expiry in a day", 24h, 10min, 600s, 0},
           Case{"neither: an hour and a term check", std::nullopt, std::nullopt, 3'600s, 1},
       }) {
    SCOPED_TRACE(c.name);
    // A new home and a zeroed count for each case, so neither an earlier timer nor an earlier term
    // check is counted here.
    home_.reset();
    account_->gets = 0;
    answer(c.expiresIn, c.interval);
    shownHome();
    EXPECT_EQ(account_->gets, c.termChecks);
    EXPECT_EQ(nextFetchWithin(2h), c.next);
  }
}

// An expiry equal to the present second counts as past already, which pins the boundary. The
// profile's 10 min interval is then not used.
TEST_F(HomeAccess, AProfileExpiringNowIsAnInactiveSubscription) {
  answer(0s, 10min);
  AutoHomeState& home = shownHome();
  EXPECT_EQ(home.termLabel(), "Subscription inactive");
  EXPECT_FALSE(home.failure()) << "the term line says it";
  // Nothing was started in this test, yet the controller is told to stop.
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"stop"});
  // No re-check of the profile's own: the failure's 60 s.
  EXPECT_EQ(nextFetchWithin(15min), 60s);
}

TEST_F(HomeAccess, TwoReChecksAtOnceShareOneFetch) {
  AutoHomeState& home = shownHome();
  const int gets = profiles_->gets;
  // With the gate closed the first fetch cannot end, so the second re-check is sure to arrive
  // while it runs.
  profiles_->gate.close();
  QCoro::Task<> first = home.refreshAccess();
  QCoro::Task<> second = home.refreshAccess();
  settle();
  EXPECT_EQ(profiles_->gets, gets + 1);
  profiles_->gate.open();
  settle();
  // Counted again after the release: the second caller must not start a fetch of its own once the
  // shared one has ended.
  EXPECT_EQ(profiles_->gets, gets + 1);
}

TEST_F(HomeAccess, ARefreshWhileConnectedHandsTheControllerTheProfileForARunningCore) {
  // The two profiles differ in their outbounds and in kaloRuntime, so the second stands for
  // another runtime than the one the core was started with.
  const std::string first = R"({"outbounds":[],"meta":{"kaloRuntime":"aaaaaaaaaaaaaaaaaaaaaaaa"}})";
  const std::string second = R"({"outbounds":[1],"meta":{"kaloRuntime":"bbbbbbbbbbbbbbbbbbbbbbbb"}})";
  RouteDirectory directory{"rev-2", {{"r2", RouteDisplay{"FR", "France", "VLESS"}}}};
  profiles_->answers = {[this, first] { return autoProfile(nowS() + 86'400, std::nullopt, first); }};
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(finish(home.toggle()).value);
  ASSERT_EQ(home.status(), AutoStatus::connected);
  // A failure that offers nothing is shown; the next good re-check clears it.
  EXPECT_TRUE(finish(home.showFailure(std::make_exception_ptr(AutoAccessError(subscriptionInactiveMessage, false)),
                                      home.generation()))
                  .value);
  ASSERT_TRUE(home.failure());
  // One second with these statistics gives the traffic a point to lose. Without it, the check for
  // empty points at the end would prove nothing.
  vpn_->stats = Json{{"epoch", "e1"}, {"rxBytes", 10}, {"txBytes", 1}};
  advance(1s);
  ASSERT_FALSE(home.traffic()->points.empty());

  profiles_->answers = {[this, second, directory] {
    AutoProfile::Fields fields = autoProfile(nowS() + 86'400, std::nullopt, second).fields();
    fields.meta = directory;
    return AutoProfile(fields);
  }};
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  // A refresh with no stop or second start: the running connection is kept and takes over the new
  // profile.
  EXPECT_EQ(vpn_->log, (std::vector<std::string>{"start", "refresh"}));
  ASSERT_TRUE(home.profile());
  EXPECT_EQ(home.profile()->profile(), second);
  EXPECT_EQ(home.directory(), directory);
  EXPECT_TRUE(home.traffic()->points.empty()) << "another runtime: the traffic starts afresh";
  EXPECT_FALSE(home.failure());
}

TEST_F(HomeAccess, ASuccessfulReCheckClearsAFailureThatOffersNothing) {
  AutoHomeState& home = shownHome();
  // Set after the home is shown, so its opening re-check is not the one that fails. The answers
  // are taken in order: the first refresh throws, the second gets a profile.
  profiles_->answers = {
      []() -> AutoProfile { throw AutoAccessError([] { return QStringLiteral("Later."); }, false, 300s); },
      [] { return autoProfile(std::nullopt); }};
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  ASSERT_TRUE(home.failure());
  EXPECT_FALSE(home.failure()->retry);
  EXPECT_EQ(home.failure()->message(), "Later.");
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_FALSE(home.failure());
}

TEST_F(HomeAccess, TheAccountsTermStandsInForAProfileWithoutExpiry) {
  // The extra minute keeps the end a little over two full days away, so the label does not hang on
  // the exact boundary.
  const QDateTime inTwoDays = QDateTime::fromMSecsSinceEpoch(clock().nowMs() + 2 * 86'400'000 + 60'000);
  struct Case {
    const char* name;
    std::optional<SubscriptionSummary> subscription;
    bool fails;
    const char* term;
  };
  // The status outweighs the date: "expired" with an end two days ahead still reads as a term not
  // known, the same as no subscription or a failed check.
  for (const Case& c : {
           Case{"active with an end", subscription("active", inTwoDays), false, "Subscription: 2 days left"},
           Case{"active without an end", subscription("active", std::nullopt), false,
                "Your subscription has no end date"},
           Case{"another status", subscription("expired", inTwoDays), false, "Subscription term not known yet"},
           Case{"no subscription", std::nullopt, false, "Subscription term not known yet"},
           Case{"the check fails", std::nullopt, true, "Subscription term not known yet"},
       }) {
    SCOPED_TRACE(c.name);
    home_.reset();
    account_->details = AccountDetails{c.subscription};
    account_->error = c.fails ? std::make_exception_ptr(std::runtime_error("no answer")) : nullptr;
    answer(std::nullopt);
    // Closed before the home is shown, so the opening term check is caught on its way and the
    // interim label can be read.
    account_->gate.close();
    AutoHomeState& home = shownHome();
    EXPECT_EQ(home.termLabel(), "Checking your subscription…");
    account_->gate.open();
    settle();
    EXPECT_EQ(home.termLabel(), c.term);
    // This bites in one case, the active subscription without an end: there endsSoon() must be
    // false, as there is no date to be near.
    EXPECT_FALSE(home.endsSoon() && c.subscription && !c.subscription->expiresAt);
  }
}

TEST_F(HomeAccess, AFailedTermCheckKeepsAKnownExpiryCountingDown) {
  answer(3h);
  AutoHomeState& home = shownHome();
  ASSERT_EQ(home.termLabel(), "Subscription: 3 hours left");
  // The service now sends no expiry and the account check fails.
  answer(std::nullopt);
  account_->error = std::make_exception_ptr(std::runtime_error("no answer"));
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_EQ(home.termLabel(), "Subscription: 3 hours left");
  advance(1h);
  // 3 h less the hour that passed: the moment of expiry is kept, not the text, so the line goes on
  // counting down.
  EXPECT_EQ(home.termLabel(), "Subscription: 2 hours left");
}

TEST_F(HomeAccess, ASecondTermCheckWhileOneRunsDoesNothingAndAProfileWithAnExpiryWins) {
  answer(std::nullopt);
  account_->details = AccountDetails{subscription("active", std::nullopt)};
  account_->gate.close();
  AutoHomeState& home = shownHome();
  ASSERT_EQ(account_->gets, 1);
  EXPECT_TRUE(finish(home.refreshAccess()).value);  // its profile has no expiry either
  EXPECT_EQ(account_->gets, 1);
  answer(5h);
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_EQ(home.termLabel(), "Subscription: 5 hours left");
  account_->gate.open();  // the check's answer is dropped
  settle();
  // Had the late answer been taken, the line would now say that the subscription has no end date,
  // as the account's active one has none.
  EXPECT_EQ(home.termLabel(), "Subscription: 5 hours left");
}

TEST_F(HomeAccess, NotSignedInTheReCheckDoesNothing) {
  AutoHomeState& home = shownHome();
  const int gets = profiles_->gets;
  // Signed out after the home was shown, so the opening fetch is already in the count and one more
  // would show up.
  session_->set(AuthUnauthenticated{});
  EXPECT_TRUE(finish(home.refreshAccess()).value);
  EXPECT_EQ(profiles_->gets, gets);
  EXPECT_FALSE(home.failure());
}

}  // namespace
}  // namespace kalo::app
