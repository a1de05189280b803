// A new user's path through the running app: the real root view, providers
// and gate in this process, offscreen, against the stand-in service over
// real TLS, driven by mouse and key events on the window. The test gives
// only the API client's routing and a new data folder.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/common/auto_app.h"
#include "app/qml_module.h"
#include "tests/app/support/quiet_measurements.h"
#include "tests/app/support/running_app.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"
#include "tests/support/standin_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace kalo::app {
namespace {

using testing::RunningApp;
using testing_support::StandinService;

bool waitFor(const std::function<bool()>& condition) { return testing::runUntil(condition, 10000); }

class NewUser : public ::testing::Test {
 protected:
  NewUser() : service_({{apiHost().toStdString(), "127.0.0.41"}}) {
    const char* before = std::getenv("XDG_DATA_HOME");
    previousData_ = before != nullptr ? before : "";
    ::setenv("XDG_DATA_HOME", data_.path().toLocal8Bit().constData(), 1);
    service_.enableSignIn();
    setCurrentLang(AppLang::en);
    ReducedMotion::instance().set(true);
  }
  ~NewUser() override {
    ReducedMotion::instance().set(false);
    ::setenv("XDG_DATA_HOME", previousData_.c_str(), 1);
    setCurrentLang(AppLang::ru);
  }

  // A picture of the window in each language, switched through its flags.
  void shootInEveryLanguage(RunningApp& app, const QString& step) {
    app.inEveryLanguage([&](AppLang lang) { shoot(app, step + "-" + langCode(lang)); });
  }
  // A picture of the window; with animations off, as the desktop may ask,
  // no picture waits for one.
  void shoot(RunningApp& app, const QString& name) { app.shoot("sign-in-" + name); }

  QTemporaryDir data_;
  std::string previousData_;
  StandinService service_;
};

TEST_F(NewUser, SignsInWithATelegramIdAndACodeFromTheBot) {
  {
    RunningApp app(service_);
    ASSERT_TRUE(app.window());
    ASSERT_TRUE(waitFor([&] { return app.shows("acceptPrivacy"); }));
    shoot(app, "privacy");
    app.click("acceptPrivacy");
    ASSERT_TRUE(waitFor([&] { return app.shows("loginField") && app.item("mainButton")->isEnabled(); }));
    EXPECT_TRUE(waitFor([&] { return app.focused("loginField"); }));  // the field takes focus by itself
    shootInEveryLanguage(app, "login");
    // The login step stacked and centred, compact and not wide, side by
    // side, and narrow (the shot checks that nothing overlaps the bubble).
    for (const QSize size : {QSize(900, 900), QSize(1000, 400), QSize(1000, 700), QSize(460, 720)}) {
      app.window()->resize(size);
      shoot(app, QStringLiteral("login-%1x%2").arg(size.width()).arg(size.height()));
    }
    // Down from a focused flag reaches the login field.
    // A click chooses a flag and leaves the focus where it was; the keyboard
    // reaches the flags.
    app.click("flag_ru");
    EXPECT_TRUE(app.focused("loginField"));
    app.item("flag_ru")->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(app.focused("flag_ru"));
    QTest::keyClick(app.window(), Qt::Key_Down);
    EXPECT_TRUE(app.focused("loginField"));
    app.click("flag_en");

    app.type("loginField", "123456789");
    ASSERT_TRUE(waitFor([&] { return app.shows("codeField"); }));
    ASSERT_TRUE(waitFor([&] { return app.item("codeField")->isEnabled(); }));
    shootInEveryLanguage(app, "code");

    app.type("codeField", "000000");
    ASSERT_TRUE(waitFor([&] { return app.shows("message"); }));
    EXPECT_EQ(app.item("codeField")->property("text").toString(), "");  // a wrong code is cleared
    shootInEveryLanguage(app, "wrong-code");
  }
  // A restart between the request and the verification comes back to the code step.
  RunningApp app(service_);
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(waitFor([&] { return app.shows("codeField") && app.item("codeField")->isEnabled(); }));
  EXPECT_TRUE(waitFor([&] { return app.focused("codeField"); }));
  app.type("codeField", QString::fromStdString(service_.latestCode()));
  ASSERT_TRUE(waitFor([&] { return app.shows("homeNormal"); }));
  ASSERT_TRUE(app.gate().home());
  EXPECT_GT(app.gate().home()->accountId(), 0);
  shoot(app, "home");
}

}  // namespace
}  // namespace kalo::app
