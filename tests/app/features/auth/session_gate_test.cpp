/*
 * Drives a SessionGate through privacy choices and sign-in states and checks the screen it shows,
 * the home it keeps and the order of its sign-out work. Test doubles replace its neighbours in a
 * provider container: some let a test set a state directly, others append to one shared log, so
 * calls on different objects can be compared as a single sequence. Overrides must be in place
 * before the gate is built, and the gate must go before the container. One fixture sets the
 * privacy choice by hand; the other loads it from a store in a temporary folder and records the
 * screens of a start.
 */
#include "app/features/auth/session_gate.h"

#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/account/privacy_notice.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/notifications/notification_center.h"

#include <QCoroTask>
#include <QFile>
#include <QMetaEnum>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

namespace kalo::app {

// Failures name the screen.
void PrintTo(SessionGate::Screen screen, std::ostream* out) {
  *out << QMetaEnum::fromType<SessionGate::Screen>().valueToKey(static_cast<int>(screen));
}

namespace {

using Screen = SessionGate::Screen;

// Both coroutines set the new state before they suspend, and a QCoro task starts running at once,
// so the state has changed by the time the call returns.
class ScriptedAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  void set(AuthState state) { setState(std::move(state)); }
  QCoro::Task<> retrySavedSession() override {
    set(AuthInitial{});
    co_return;
  }
  QCoro::Task<> logout() override {
    set(AuthUnauthenticated{});
    co_return;
  }
};

// A privacy choice the test sets; its own load finds no store, which
// changes nothing once the test has set it.
class ScriptedPrivacy final : public PrivacyNoticeSeen {
 public:
  ScriptedPrivacy() : PrivacyNoticeSeen([] { return std::shared_ptr<Preferences>(); }) {}
  void set(std::optional<bool> accepted) { setState(accepted); }
};

// A connection whose stop the test can hold open. It takes time and then fails, so a sign-out has
// to cope with both.
class RecordingVpn final : public AutoVpn {
 public:
  explicit RecordingVpn(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> stop() override {
    log_.push_back("stop");
    co_await stopped;
    log_.push_back("stopped");
    // Thrown after the second entry, so the log still shows that the stop ran to its end.
    throw std::runtime_error("a stop that fails");
  }
  // If this is finished before stop() is called, the wait ends at once; otherwise the sign-out
  // hangs here until the test finishes it.
  Completion stopped;

 private:
  std::vector<std::string>& log_;
};

class RecordingNotifications final : public NotificationCenter {
 public:
  // Logging in the constructor shows when the container first builds the notifications, which
  // happens only once something reads them.
  explicit RecordingNotifications(std::vector<std::string>& log) : log_(log) { log_.push_back("notifications read"); }
  QCoro::Task<> detach() override {
    log_.push_back("detach");
    co_return;
  }

 private:
  std::vector<std::string>& log_;
};

// Two calls with the same id give the same account; only the id tells accounts apart here.
AuthAuthenticated signedInAs(qint64 id) {
  return AuthAuthenticated(LoginMethod::telegram, Account{id, "", false, true}, "a.b.c", "refresh");
}

class SessionGateTest : public ::testing::Test {
 protected:
  SessionGateTest() {
    // The tests use auth_ and privacy_ without reading their providers first, so they rely on the
    // gate's constructor doing so.
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) {
      auto auth = std::make_unique<ScriptedAuth>(c);
      // The container owns the double. The raw pointer is only a way in for the test and is valid
      // as long as the container keeps the object.
      auth_ = auth.get();
      return auth;
    });
    providers_.override(privacyNoticeProvider, [this](ProviderContainer&) {
      auto privacy = std::make_unique<ScriptedPrivacy>();
      privacy_ = privacy.get();
      return privacy;
    });
    // Built on first read, so vpn_ stays null until a sign-out or the test itself reads this
    // provider.
    providers_.override(autoVpnProvider, [this](ProviderContainer&) {
      auto vpn = std::make_unique<RecordingVpn>(log_);
      vpn_ = vpn.get();
      return vpn;
    });
    providers_.override(notificationCenterProvider,
                        [this](ProviderContainer&) { return std::make_unique<RecordingNotifications>(log_); });
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
    // Homes over the test's own store, tray and lifecycle.
    providers_.override(autoHomeProvider, [this](ProviderContainer& c, const std::int64_t& id) {
      return std::make_unique<AutoHomeState>(
          c, id, AutoHomeOptions{.lifecycle = &lifecycle_, .tray = &tray_, .preferences = [this] {
                                   return Preferences::open(dir_.path());
                                 }});
    });
    gate_ = std::make_unique<SessionGate>(providers_);
  }
  ~SessionGateTest() override {
    // The sign-in states and homes the gate let go of are deleted later:
    // they go now, before the providers they read.
    gate_.reset();
    // No event loop runs between tests, so the queued deletions, for whatever receiver, are
    // carried out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The language is shared by the whole process; a test that chose another one would otherwise
    // pass it on to the next.
    setCurrentLang(AppLang::ru);
  }

  // Members are destroyed in reverse order, so the log, tray, lifecycle and folder outlive the
  // container whose objects refer to them.
  QTemporaryDir dir_;
  WindowLifecycle lifecycle_{nullptr};
  DesktopTray tray_;
  std::vector<std::string> log_;
  ProviderContainer providers_;
  ScriptedAuth* auth_ = nullptr;
  ScriptedPrivacy* privacy_ = nullptr;
  RecordingVpn* vpn_ = nullptr;
  std::unique_ptr<SessionGate> gate_;
};

TEST_F(SessionGateTest, ShowsThePrivacyChoiceFirstAndThenTheSessionState) {
  // This read builds the double; without it vpn_ would be null on the next line.
  providers_.read(autoVpnProvider);
  vpn_->stopped.finish();  // every sign-out's stop ends at once
  struct Case {
    std::optional<bool> privacy;  // nothing while it loads
    AuthState auth;
    Screen screen;
  };
  // The rows run on one gate, each starting from the state the row before left. The first shows
  // that an unknown choice hides even a signed-in session.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, signedInAs(1), Screen::Frame},
           {false, signedInAs(1), Screen::Privacy},
           {false, AuthInitial{}, Screen::Privacy},
           {true, AuthInitial{}, Screen::Restoring},
           {true, SavedSessionUnavailable{}, Screen::SavedSession},
           {true, AuthUnauthenticated{}, Screen::Login},
           {true, signedInAs(1), Screen::Home},
       }) {
    auth_->set(c.auth);
    privacy_->set(c.privacy);
    EXPECT_EQ(gate_->screen(), c.screen);
  }
}

TEST_F(SessionGateTest, SigningOutStopsTheConnectionThenDetachesTheNotificationsThenShowsTheSignIn) {
  privacy_->set(true);
  // With the notice accepted this builds the home, which puts the first entry in the log.
  auth_->set(signedInAs(1));
  auth_->set(AuthUnauthenticated{});
  EXPECT_EQ(gate_->screen(), Screen::SigningOut);  // the waiting frame while the connection stops
  // The home read the notifications; their detach waits for the stop.
  EXPECT_EQ(log_, (std::vector<std::string>{"notifications read", "stop"}));
  // finish() resumes the waiting stop before it returns, so the log and screen can be checked
  // without processing events.
  vpn_->stopped.finish();  // which fails; that is dropped
  EXPECT_EQ(log_, (std::vector<std::string>{"notifications read", "stop", "stopped", "detach"}));
  EXPECT_EQ(gate_->screen(), Screen::Login);
}

TEST_F(SessionGateTest, TheDetachFollowsTheStopEvenWhenTheGateHasGone) {
  privacy_->set(true);
  auth_->set(signedInAs(1));
  auth_->set(AuthUnauthenticated{});
  // The gate goes while the stop is still suspended, so the rest of the sign-out must not depend
  // on it.
  gate_.reset();
  vpn_->stopped.finish();
  EXPECT_EQ(log_, (std::vector<std::string>{"notifications read", "stop", "stopped", "detach"}));
}

TEST_F(SessionGateTest, KeepsOneHomePerAccount) {
  privacy_->set(true);
  auth_->set(signedInAs(1));
  // A QPointer turns null when its object is deleted, which lets the test tell a disposed home
  // from a deleted one.
  QPointer<AutoHomeState> first = gate_->home();
  ASSERT_TRUE(first);
  // Only the tokens differ, as after a refresh, so the home must be the very same object.
  auth_->set(signedInAs(1).copyWith("new.access.token", "r2"));  // the same account
  EXPECT_EQ(gate_->home(), first.data());
  auth_->set(signedInAs(2));
  ASSERT_TRUE(gate_->home());
  EXPECT_EQ(gate_->home()->accountId(), 2);
  EXPECT_FALSE(first->mounted());  // disposed at once
  QCoreApplication::processEvents();
  EXPECT_FALSE(first);  // and gone once the views have let go of it
}

TEST_F(SessionGateTest, ASignInRightAfterASignOutGetsAFreshHome) {
  providers_.read(autoVpnProvider);
  // With the stop finished beforehand, the sign-out below can complete without waiting.
  vpn_->stopped.finish();
  privacy_->set(true);
  auth_->set(signedInAs(1));
  QPointer<AutoHomeState> first = gate_->home();
  ASSERT_TRUE(first);
  auth_->set(AuthUnauthenticated{});
  EXPECT_FALSE(first->mounted());
  auth_->set(signedInAs(1));  // before the old home was let go of
  EXPECT_TRUE(first.isNull());
  ASSERT_TRUE(gate_->home());
  EXPECT_TRUE(gate_->home()->mounted());
  QCoreApplication::processEvents();  // the old home's late release leaves the new one alone
  ASSERT_TRUE(gate_->home());
  EXPECT_TRUE(gate_->home()->mounted());
}

TEST_F(SessionGateTest, TheSavedSessionScreenActsAndFollowsTheLanguage) {
  privacy_->set(true);
  auth_->set(SavedSessionUnavailable{});
  int relabels = 0;
  // The lambda refers to a local, which is fine because the fixture drops the gate before its
  // destructor resets the language.
  QObject::connect(gate_.get(), &SessionGate::textsChanged, [&] { ++relabels; });
  providers_.read(appLangProvider).choose(AppLang::en);
  EXPECT_EQ(relabels, 1);
  EXPECT_EQ(gate_->savedSessionMessage(), "Couldn't open the saved session.");
  EXPECT_EQ(gate_->tryAgainLabel(), "Try again");
  providers_.read(appLangProvider).choose(AppLang::zh);
  EXPECT_EQ(gate_->signInAgainLabel(), "重新登录");

  gate_->retrySavedSession();
  EXPECT_EQ(gate_->screen(), Screen::Restoring);
  auth_->set(SavedSessionUnavailable{});
  // Signing in again goes through a full sign-out. No home was built here, so the log holds the
  // stop without a read of the notifications.
  gate_->signInAgain();
  EXPECT_EQ(gate_->screen(), Screen::SigningOut);
  EXPECT_EQ(log_, std::vector<std::string>{"stop"});
  vpn_->stopped.finish();
  EXPECT_EQ(gate_->screen(), Screen::Login);
}

// The gate over the privacy choice that the store keeps, as at a start of
// the app: the screens it goes through until it rests.
class SessionGateAtAStart : public ::testing::Test {
 protected:
  // The gate is not built here, so a test can first prepare the store or spoil its path.
  SessionGateAtAStart() {
    providers_.override(authNotifierProvider, [](ProviderContainer& c) { return std::make_unique<ScriptedAuth>(c); });
    providers_.override(privacyNoticeProvider, [this](ProviderContainer&) {
      return std::make_unique<PrivacyNoticeSeen>([this] { return Preferences::open(folder()); });
    });
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
  }
  ~SessionGateAtAStart() override {
    gate_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Only a path inside the temporary folder; nothing here creates it, so a test may put a plain
  // file in its place.
  QString folder() const { return dir_.filePath(QStringLiteral("prefs")); }
  // Every screen from the first until the gate rests.
  std::vector<Screen> screensOfAStart() {
    gate_ = std::make_unique<SessionGate>(providers_);
    // Read before connecting, since a change during construction could not reach the handler.
    std::vector<Screen> seen{gate_->screen()};
    const QMetaObject::Connection watch =
        QObject::connect(gate_.get(), &SessionGate::screenChanged, [&] { seen.push_back(gate_->screen()); });
    // The choice arrives through queued events. A fixed number of passes lets chained steps run
    // and still ends if the gate never rests.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The handler writes into a local vector, so it must be gone before the function returns;
    // tests go on changing the screen afterwards.
    QObject::disconnect(watch);
    return seen;
  }

  QTemporaryDir dir_;
  ProviderContainer providers_;
  std::unique_ptr<SessionGate> gate_;
};

TEST_F(SessionGateAtAStart, ShowsTheEmptyFrameWhileTheChoiceLoadsAndThenTheNoticeUnlessAccepted) {
  // Not accepted: the notice. Accepted: only the frame, then the session.
  EXPECT_EQ(screensOfAStart(), (std::vector<Screen>{Screen::Frame, Screen::Privacy}));
  ASSERT_TRUE(Preferences::open(folder())->set(kPrivacyNoticeKey, true));
  gate_.reset();
  // Drops the loaded choice, so the next gate has to read it from the store again, as a new start
  // would.
  providers_.invalidate(privacyNoticeProvider);
  EXPECT_EQ(screensOfAStart(), (std::vector<Screen>{Screen::Frame, Screen::Restoring}));
}

// A failed load counts as not accepted, so the notice is shown rather than skipped.
TEST_F(SessionGateAtAStart, AChoiceThatCannotBeReadShowsTheNotice) {
  QFile blocker(folder());  // a file where the store's folder would be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_EQ(screensOfAStart(), (std::vector<Screen>{Screen::Frame, Screen::Privacy}));
}

TEST_F(SessionGateAtAStart, ContinueMovesOnAtOnceAndTheNextStartSkipsTheNotice) {
  ASSERT_EQ(screensOfAStart().back(), Screen::Privacy);
  gate_->privacyNotice()->accept();
  EXPECT_EQ(gate_->screen(), Screen::Restoring) << "without a restart, before anything else runs";
  gate_.reset();
  // The second start reads the store afresh, which proves that accepting wrote the choice down and
  // did not only change the state in memory.
  providers_.invalidate(privacyNoticeProvider);
  EXPECT_EQ(screensOfAStart(), (std::vector<Screen>{Screen::Frame, Screen::Restoring}));
}

}  // namespace
}  // namespace kalo::app
