// Failure presentation: the failure line, the term, the stop, the sign-out,
// the report and the next re-check of each kind of error.
#include "app/core/api/http_client_error.h"
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::autoProfile;
using testing::HomeFixture;

// Hands showFailure() one prepared error at a time and checks what it changes: the failure line,
// the term, the fake controller's log, the reports sent and the time of the next profile fetch.
// Everything runs in virtual time over the fixture's fakes. Each call names the operation it
// belongs to by generation, and the tests use both the current one and an outdated one. settle()
// comes before the counts, so that follow-up work has run by then.
constexpr char kReportPath[] = "/v1/app/vpn-failure";

// Passed to AutoAccessError as a function, not as text, so the wording can be produced when it is
// read.
QString later() { return QStringLiteral("Try later."); }

// Wraps the exception without throwing it, in the form showFailure() takes.
std::exception_ptr platform(const char* code) { return std::make_exception_ptr(PlatformException(code)); }

class HomeFailures : public HomeFixture {
 protected:
  // Counts requests since the client was made, whatever their answer; this path has none set, so
  // it gets 404 and still counts. The count runs on across homes, so tests that make several
  // compare it with an earlier value.
  std::size_t reports() const { return api_->count(kReportPath); }
};

TEST_F(HomeFailures, EachErrorHasItsLineCodeTermStopAndReport) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    // Makes the controller's stop() throw, which changes the text or adds a line where the error
    // calls for a stop.
    bool stopFails;
    // Compared only when a line is expected, since without one there is no failure to read it
    // from.
    std::optional<QString> code;
    QString message;  // empty: no failure line
    bool retry;
    bool stops;
    bool reported;
    const char* term;  // nullptr: unchanged
  };
  const auto inactive = std::make_exception_ptr(AutoAccessError(subscriptionInactiveMessage, true));
  const auto noRoutes = std::make_exception_ptr(ContainerRoutesUnavailable());
  const QString wrong = QStringLiteral("Something went wrong. Please try again.");
  // Refusals that call for a stop come in pairs, with the stop working and failing. An inactive
  // subscription shows a line only if the stop fails, as the term already tells the rest. Platform
  // codes are reported, with "VPN" lowered to "vpn", while "bad code!" does not have the form of a
  // code and so gets neither code nor report.
  for (const Case& c : {
           Case{"inactive", inactive, false, std::nullopt, "", false, true, false, "Subscription inactive"},
           Case{"inactive, the stop fails", inactive, true, std::nullopt,
                "Your subscription is inactive. Check the VPN status in the system settings.", false, true, false,
                "Subscription inactive"},
           Case{"no containers", noRoutes, false, "profile_unavailable",
                "No servers are currently available for this network.", true, true, false, nullptr},
           Case{"no containers, the stop fails", noRoutes, true, "profile_unavailable",
                "Check the connection in the system settings.", true, true, false, nullptr},
           Case{"another refusal", std::make_exception_ptr(AutoAccessError(later, false, 300s)), false,
                "profile_unavailable", "Try later.", true, false, false, nullptr},
           Case{"transport",
                std::make_exception_ptr(HttpClientError(HttpClientError::Type::receiveTimeout, "late", ApiRequest{})),
                false, "profile_network", "No connection to the server. Check your internet.", true, false, false,
                nullptr},
           Case{"macOS location", platform("sysext_location"), false, "sysext_location",
                "Move Kalo Brio to Applications.", true, false, true, nullptr},
           Case{"permission", platform("permission"), false, "permission",
                "Allow the VPN connection in the system dialog.", true, false, true, nullptr},
           Case{"engine", platform("engine_core_stopped"), false, "engine_core_stopped",
                wrong + " (code: engine_core_stopped)", true, false, true, nullptr},
           Case{"VPN", platform("VPN"), false, "vpn", wrong, true, false, true, nullptr},
           Case{"a code off the shape", platform("bad code!"), false, std::nullopt, wrong, true, false, false, nullptr},
           Case{"anything else", std::make_exception_ptr(AutoVpnStateError("Tunnel stopped")), false, std::nullopt,
                wrong, true, false, false, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    // The old home goes before the answers change, so it cannot take the profile meant for the
    // next one.
    home_.reset();
    // Expires one day after the virtual time of the fetch, for example 1'700'000'000 + 86'400 =
    // 1'700'086'400. The home thus starts with a known term, against which an unchanged one can be
    // compared.
    profiles_->answers = {[this] { return autoProfile(clock().nowMs() / 1000 + 86'400); }};
    AutoHomeState& home = shownHome();
    // Cleared once the home has settled, so whatever is logged from here on comes from
    // showFailure().
    vpn_->log.clear();
    // Set in each case, null included, because the fake keeps its stop error after throwing it and
    // would carry it into the next case.
    vpn_->stopError = c.stopFails ? std::make_exception_ptr(std::runtime_error("no stop")) : nullptr;
    const std::size_t before = reports();
    const QString term = home.termLabel();
    EXPECT_TRUE(finish(home.showFailure(c.error, home.generation(), true)).value);
    settle();
    if (c.message.isEmpty()) {
      EXPECT_FALSE(home.failure());
    } else {
      ASSERT_TRUE(home.failure());
      EXPECT_EQ(home.failure()->code, c.code);
      EXPECT_EQ(home.failure()->message(), c.message);
      EXPECT_EQ(home.failure()->retry, c.retry);
    }
    EXPECT_EQ(!vpn_->log.empty(), c.stops);
    EXPECT_EQ(reports() > before, c.reported);
    // Without an expected term the label must equal the one read before the failure.
    EXPECT_EQ(home.termLabel(), c.term ? QString::fromUtf8(c.term) : term);
    EXPECT_EQ(session_->logouts, 0);
  }
}

TEST_F(HomeFailures, EachSystemExtensionCodeOffersItsHelp) {
  struct Case {
    const char* code;
    MacTunnelHelp help;
    const char* notice;
  };
  for (const Case& c : {Case{"sysext_location", MacTunnelHelp::location, "Move Kalo Brio to Applications."},
                        Case{"sysext_approval", MacTunnelHelp::approval, "Allow Kalo Brio in macOS settings."},
                        Case{"sysext_reboot", MacTunnelHelp::reboot, "Restart your Mac and press the button again."}}) {
    SCOPED_TRACE(c.code);
    home_.reset();
    AutoHomeState& home = shownHome();
    const std::size_t before = reports();
    EXPECT_TRUE(finish(home.showFailure(platform(c.code), home.generation(), true)).value);
    settle();
    ASSERT_TRUE(home.failure());
    EXPECT_EQ(home.failure()->help, c.help);
    EXPECT_EQ(home.failure()->code, c.code);
    EXPECT_EQ(home.failure()->message(), c.notice);
    // Exactly one report per code, counted from the value taken after this home had settled.
    EXPECT_EQ(reports(), before + 1);
  }
}

TEST_F(HomeFailures, AReportCarriesTheCodeInLowerCase) {
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(finish(home.showFailure(platform("Engine_Core_Start"), home.generation(), true)).value);
  settle();
  ASSERT_EQ(reports(), 1u);
  // The body is what went out to the service, so this checks the code as sent: "Engine_Core_Start"
  // becomes "engine_core_start".
  EXPECT_EQ(Json::parse(api_->bodies[kReportPath].back())["code"], "engine_core_start");
}

// The session's logout() is the call expected here. The connection is not stopped, and no line is
// shown.
TEST_F(HomeFailures, ATelegramSignInDemandSignsOutLocallyAndNothingElse) {
  AutoHomeState& home = shownHome();
  vpn_->log.clear();
  EXPECT_TRUE(finish(home.showFailure(std::make_exception_ptr(TelegramLoginRequired()), home.generation())).value);
  EXPECT_EQ(session_->logouts, 1);
  EXPECT_FALSE(home.failure());
  EXPECT_TRUE(vpn_->log.empty());
}

TEST_F(HomeFailures, TheNextReCheckFollowsTheRefusalsRetryDelayElseSixtySeconds) {
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(
      finish(home.showFailure(std::make_exception_ptr(AutoAccessError(later, false, 300s)), home.generation())).value);
  // The clock moves one second at a time until a fetch is seen, so the result is the exact delay:
  // 300 s from the refusal itself.
  EXPECT_EQ(nextFetchWithin(10min), 300s);
  // The fetch just seen succeeded and set its own next time. This error names no delay, so the
  // next fetch must come after 60 s.
  EXPECT_TRUE(finish(home.showFailure(platform("tunnel"), home.generation())).value);
  EXPECT_EQ(nextFetchWithin(10min), 60s);
}

TEST_F(HomeFailures, ASupersededOperationGetsTheSideEffectsButNoLineAndNoReCheck) {
  AutoHomeState& home = shownHome();  // its next re-check in an hour
  vpn_->log.clear();
  // One below the current generation stands for an operation that a newer one has replaced.
  const int stale = home.generation() - 1;
  EXPECT_TRUE(finish(home.showFailure(platform("tunnel"), stale, true)).value);
  EXPECT_TRUE(
      finish(home.showFailure(std::make_exception_ptr(AutoAccessError(subscriptionInactiveMessage, true)), stale, true))
          .value);
  settle();
  EXPECT_FALSE(home.failure());
  // The one report belongs to the "tunnel" error and the one stop below to the inactive
  // subscription, so each error had its own side effect in spite of the old generation.
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"stop"});
  EXPECT_EQ(home.termLabel(), "Subscription inactive");
  // The re-check stays an hour off, beyond the ten minutes searched. Had either error set a new
  // time, a fetch would have shown up after 60 s.
  EXPECT_EQ(nextFetchWithin(10min), std::nullopt);
}

TEST_F(HomeFailures, AFailureBeforeTheFirstTermAnswerMakesTheTermUnknownUnlessACheckRuns) {
  // The home's very first fetch fails, so no term has been learned when the failure is shown.
  profiles_->answers = {
      []() -> AutoProfile { throw HttpClientError(HttpClientError::Type::connection, "refused", ApiRequest{}); }};
  AutoHomeState& home = shownHome();
  EXPECT_EQ(home.termLabel(), "Subscription term not known yet");
  ASSERT_TRUE(home.failure());
  EXPECT_FALSE(home.failure()->retry) << "a re-check's failure is no connect's";

  // With a term check under way the term waits for it.
  home_.reset();
  // A profile without an expiry leaves the term to the account client. Its gate must be closed
  // before the home is made, because the check begins while the home settles.
  profiles_->answers = {[] { return autoProfile(std::nullopt); }};
  account_->gate.close();
  AutoHomeState& checking = shownHome();
  ASSERT_EQ(checking.termLabel(), "Checking your subscription…");
  EXPECT_TRUE(finish(checking.showFailure(platform("tunnel"), checking.generation())).value);
  EXPECT_EQ(checking.termLabel(), "Checking your subscription…");
  // Lets the held check finish while its home still exists.
  account_->gate.open();
  settle();
}

// The same stored failure is read under each language with no new showFailure() in between, so it
// has to keep the code or the message function, not finished text.
TEST_F(HomeFailures, TheLineIsWordedWhenReadSoANewLanguageRewordsIt) {
  AutoHomeState& home = shownHome();
  EXPECT_TRUE(finish(home.showFailure(platform("tunnel"), home.generation(), true)).value);
  setCurrentLang(AppLang::ru);
  EXPECT_EQ(home.failure()->message(), "Не удалось выполнить действие. Попробуйте ещё раз. (код: tunnel)");
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(home.failure()->message(), "操作未完成，请重试。 (代码: tunnel)");

  // A refusal's own message too.
  setCurrentLang(AppLang::en);
  EXPECT_TRUE(finish(home.showFailure(std::make_exception_ptr(ContainerRoutesUnavailable()), home.generation())).value);
  EXPECT_EQ(home.failure()->message(), "No servers are currently available for this network.");
  setCurrentLang(AppLang::ru);
  EXPECT_EQ(home.failure()->message(), "Для этой сети пока нет доступных серверов.");
  // The home's own accessor must follow the language just as the failure object does.
  EXPECT_EQ(home.failureMessage(), "Для этой сети пока нет доступных серверов.");
}

}  // namespace
}  // namespace kalo::app
