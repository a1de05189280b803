/*
 * Checks which screen the gate names for each session state, the order of the work at sign-out,
 * and how texts follow a change of language. The fixture puts scripted doubles behind a provider
 * container; a double is built when its provider is read, and the raw pointer kept then lets a
 * test push states into it. The recording doubles append to one shared log, so the order across
 * them can be compared. A sign-out stays half done until the test finishes the connection's stop.
 */
#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/auto_app.h"
#include "app/features/common/session_gate.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QDate>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

class ScriptedAuth final : public AuthNotifier {
 public:
  void restore() override {}
  void set(AuthState state) { setState(std::move(state)); }
  void retrySavedSession() override { set(AuthInitial{}); }
  void logout() override { set(AuthUnauthenticated{}); }
};

class ScriptedPrivacy final : public PrivacyNoticeState {
 public:
  void load() override {}
  void set(PrivacyChoice choice) { setState(choice); }
  void accept() override { set({false, true}); }
};

class RecordingVpn final : public AutoVpn {
 public:
  explicit RecordingVpn(std::vector<std::string>& log) : log_(log) {}
  // Suspends after "stop" until the test finishes `stopped`, which keeps a sign-out in its waiting
  // state for checks. It then throws, so a sign-out that gets this far also covers a failing stop.
  QCoro::Task<> stop() override {
    log_.push_back("stop");
    co_await stopped;
    log_.push_back("stopped");
    throw std::runtime_error("a stop that fails");
  }
  Completion stopped;

 private:
  std::vector<std::string>& log_;
};

class RecordingNotifications final : public NotificationCenter {
 public:
  // Logs its own construction, so the log shows when the provider was first read: after "stopped",
  // not when the sign-out began.
  explicit RecordingNotifications(std::vector<std::string>& log) : log_(log) { log_.push_back("notifications read"); }
  QCoro::Task<> detach() override {
    log_.push_back("detach");
    co_return;
  }

 private:
  std::vector<std::string>& log_;
};

AuthAuthenticated signedInAs(qint64 id) {
  return AuthAuthenticated(LoginMethod::telegram, Account{id, "", false, true}, "a.b.c", "refresh");
}

class SessionGateTest : public ::testing::Test {
 protected:
  SessionGateTest() {
    providers_.override(authNotifierProvider, [this](ProviderContainer&) {
      auto auth = std::make_unique<ScriptedAuth>();
      // Taken before the return hands ownership to the container; null until something reads the
      // provider.
      auth_ = auth.get();
      return auth;
    });
    providers_.override(privacyNoticeProvider, [this](ProviderContainer&) {
      auto privacy = std::make_unique<ScriptedPrivacy>();
      privacy_ = privacy.get();
      return privacy;
    });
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
    // Comes after the overrides, so that what the gate reads while it is built is the doubles. The
    // tests use auth_ and privacy_ right after this, so both providers must have been read by
    // then.
    gate_ = std::make_unique<SessionGate>(providers_);
  }
  // The language is process-wide, so a test that chose another one would leave it to the next
  // test.
  ~SessionGateTest() override { setCurrentLang(AppLang::ru); }

  QTemporaryDir dir_;
  // Declared before the container: members go in reverse order, so the gate goes first, then the
  // doubles, and the log they refer to outlives them.
  std::vector<std::string> log_;
  ProviderContainer providers_;
  ScriptedAuth* auth_ = nullptr;
  ScriptedPrivacy* privacy_ = nullptr;
  RecordingVpn* vpn_ = nullptr;
  std::unique_ptr<SessionGate> gate_;
};

TEST_F(SessionGateTest, ShowsThePrivacyChoiceFirstAndThenTheSessionState) {
  providers_.read(autoVpnProvider);
  vpn_->stopped.finish();  // every sign-out's stop ends at once
  struct Case {
    PrivacyChoice privacy;
    AuthState auth;
    std::string screen;
  };
  // The rows share one gate, each starting from the state the row before left, and the screen is
  // read once both states are set. The same signed-in account gives "privacy" under {false, false}
  // and "home" under {false, true}, so the privacy choice outranks the session.
  for (const Case& c : std::vector<Case>{
           {{true, false}, signedInAs(1), "frame"},
           {{false, false}, signedInAs(1), "privacy"},
           {{false, false}, AuthInitial{}, "privacy"},
           {{false, true}, AuthInitial{}, "restoring"},
           {{false, true}, SavedSessionUnavailable{}, "savedSession"},
           {{false, true}, AuthUnauthenticated{}, "login"},
           {{false, true}, signedInAs(1), "home"},
       }) {
    auth_->set(c.auth);
    privacy_->set(c.privacy);
    EXPECT_EQ(gate_->screen().toStdString(), c.screen);
  }
}

TEST_F(SessionGateTest, SigningOutStopsTheConnectionThenDetachesTheNotificationsThenShowsTheSignIn) {
  privacy_->set({false, true});
  auth_->set(signedInAs(1));
  auth_->set(AuthUnauthenticated{});
  EXPECT_EQ(gate_->screen(), "signingOut");            // the waiting frame while the connection stops
  EXPECT_EQ(log_, std::vector<std::string>{"stop"});  // the notifications wait for the stop
  vpn_->stopped.finish();                              // which fails; that is dropped
  // finish() resumes the waiting coroutines before it returns, so the rest of the sign-out can be
  // checked here without running an event loop.
  EXPECT_EQ(log_, (std::vector<std::string>{"stop", "stopped", "notifications read", "detach"}));
  EXPECT_EQ(gate_->screen(), "login");
}

TEST_F(SessionGateTest, TheDetachFollowsTheStopEvenWhenTheGateHasGone) {
  privacy_->set({false, true});
  auth_->set(signedInAs(1));
  auth_->set(AuthUnauthenticated{});
  // The stop is still suspended here. Its double belongs to the container and not to the gate, so
  // vpn_ stays valid, and what follows the stop must not need the gate.
  gate_.reset();
  vpn_->stopped.finish();
  EXPECT_EQ(log_, (std::vector<std::string>{"stop", "stopped", "notifications read", "detach"}));
}

TEST_F(SessionGateTest, KeepsOneHomePerAccount) {
  privacy_->set({false, true});
  auth_->set(signedInAs(1));
  QPointer<HomeScreen> first = gate_->home();
  ASSERT_TRUE(first);
  auth_->set(signedInAs(1).copyWith("new.access.token", "r2"));  // the same account
  EXPECT_EQ(gate_->home(), first.data());
  auth_->set(signedInAs(2));
  ASSERT_TRUE(gate_->home());
  EXPECT_EQ(gate_->home()->accountId(), 2);
  // No event loop runs in the test, so a deletion put off with deleteLater has to be delivered by
  // hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first);  // the first account's home is gone
}

TEST_F(SessionGateTest, TheSavedSessionScreenActsAndFollowsTheLanguage) {
  privacy_->set({false, true});
  auth_->set(SavedSessionUnavailable{});
  int relabels = 0;
  QObject::connect(gate_.get(), &SessionGate::textsChanged, [&] { ++relabels; });
  providers_.read(appLangProvider).choose(AppLang::en);
  EXPECT_EQ(relabels, 1);
  EXPECT_EQ(gate_->savedSessionMessage(), "Couldn't open the saved session.");
  EXPECT_EQ(gate_->tryAgainLabel(), "Try again");
  providers_.read(appLangProvider).choose(AppLang::zh);
  EXPECT_EQ(gate_->signInAgainLabel(), "重新登录");

  // Reaches the double's retrySavedSession(), which sets AuthInitial, hence "restoring". The log
  // further down holds a single "stop", so the retry itself stopped nothing.
  gate_->retrySavedSession();
  EXPECT_EQ(gate_->screen(), "restoring");
  auth_->set(SavedSessionUnavailable{});
  gate_->signInAgain();
  EXPECT_EQ(gate_->screen(), "signingOut");
  EXPECT_EQ(log_, std::vector<std::string>{"stop"});
  vpn_->stopped.finish();
  EXPECT_EQ(gate_->screen(), "login");
}

class CountingTray final : public DesktopTray {
 public:
  void refresh() override { ++refreshes; }
  int refreshes = 0;
};

// A view model whose text formats a number and a date in the toolkit's
// locale, as texts of later screens will.
class FormattedTexts final : public TextsModel {
 public:
  explicit FormattedTexts(ProviderContainer& providers) : TextsModel(providers) {
    connect(this, &TextsModel::textsChanged, this, [this] {
      // QLocale() is the default locale at the moment of the signal, so each entry shows which
      // locale was in force when the texts were to be read again.
      seen.push_back(QLocale().toString(1234.5) + " " + QLocale().toString(QDate(2024, 3, 1), QLocale::LongFormat));
    });
  }
  std::vector<QString> seen;
};

TEST_F(SessionGateTest, ATextReadAgainAfterAChangeOfLanguageFormatsInTheNewLocale) {
  FormattedTexts texts(providers_);  // listens before the app root does
  CountingTray tray;
  AutoApp root(providers_, tray, [] {});
  // Each choice differs from the one before, so each gives one entry. The default locale has to be
  // switched before the signal reaches `texts`; otherwise an entry would be in the previous
  // language's format.
  providers_.read(appLangProvider).choose(AppLang::en);
  providers_.read(appLangProvider).choose(AppLang::ru);
  providers_.read(appLangProvider).choose(AppLang::zh);
  ASSERT_EQ(texts.seen.size(), 3u);
  EXPECT_EQ(texts.seen[0].toStdString(), "1,234.5 Friday, March 1, 2024");
  EXPECT_EQ(texts.seen[1].toStdString(), "1\u00a0234,5 пятница, 1 марта 2024 г.");
  EXPECT_EQ(texts.seen[2].toStdString(), "1,234.5 2024年3月1日星期五");
  EXPECT_EQ(root.localeName(), "zh");
}

TEST_F(SessionGateTest, TheToolkitsOwnTextsFollowTheLanguage) {
  struct Case {
    AppLang lang;
    QString cancel;
  };
  // With no translation found, translate() returns the source text "Cancel". The English row comes
  // after the Chinese one, so it passes only once the Chinese translation is no longer in use.
  for (const Case& c : std::vector<Case>{{AppLang::ru, QString::fromUtf8("Отмена")},
                                         {AppLang::zh, QString::fromUtf8("取消")},
                                         {AppLang::en, "Cancel"}}) {
    providers_.read(appLangProvider).choose(c.lang);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), c.cancel) << langCode(c.lang).toStdString();
    // A control of the toolkit made now shows its text in the language.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick.Controls\n"
                      "DialogButtonBox {\n"
                      "  standardButtons: DialogButtonBox.Cancel\n"
                      "  function cancelText() { return standardButton(DialogButtonBox.Cancel).text }\n"
                      "}",
                      QUrl("qrc:/test/Buttons.qml"));
    std::unique_ptr<QObject> box(component.create());
    ASSERT_TRUE(box) << component.errorString().toStdString();
    QVariant text;
    ASSERT_TRUE(QMetaObject::invokeMethod(box.get(), "cancelText", Q_RETURN_ARG(QVariant, text)));
    EXPECT_EQ(text.toString(), c.cancel) << langCode(c.lang).toStdString();
  }
}

TEST_F(SessionGateTest, TheAppRootRefreshesTheTrayOnEveryChangeOfLanguage) {
  CountingTray tray;
  AutoApp root(providers_, tray, [] {});
  EXPECT_EQ(root.title(), "Kalo Brio");
  providers_.read(appLangProvider).choose(AppLang::zh);
  // A refresh made while the root was built would give 2 here, so this also checks that building
  // it makes none.
  EXPECT_EQ(tray.refreshes, 1);
  EXPECT_EQ(root.localeName(), "zh");
  providers_.read(appLangProvider).choose(AppLang::en);
  EXPECT_EQ(tray.refreshes, 2);
  EXPECT_EQ(root.localeName(), "en");
}

}  // namespace
}  // namespace kalo::app
