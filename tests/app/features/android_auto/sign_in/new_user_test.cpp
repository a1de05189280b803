// A new user's path through the running app: the real root view, providers
// and gate in this process, offscreen, against the stand-in service over
// real TLS, driven by mouse and key events on the window. The test gives
// only the API client's routing and a new data folder.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/common/auto_app.h"
#include "app/qml_module.h"
#include "tests/app/support/quiet_measurements.h"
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

using testing::inkShare;
using testing_support::StandinService;

bool waitFor(const std::function<bool()>& condition) { return testing::runUntil(condition, 10000); }

// One run of the app: its providers, root and window.
class RunningApp {
 public:
  explicit RunningApp(const StandinService& service) {
    testing::quietMeasurements(providers_);
    providers_.override(appApiClientProvider, [&service](ProviderContainer& c) {
      return makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                              [&c]() -> AuthSession& { return readAuthSession(c); }, &service.routing(),
                              {apiHost()});  // the API host alone: no origin race
    });
    root_ = std::make_unique<AutoApp>(providers_, DesktopTray::instance(), [] {});
    engine_.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(static_cast<QObject*>(root_.get()))}});
    engine_.load(qmlViewUrl(QStringLiteral("Main")));
    window_ = engine_.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
    if (window_ != nullptr) {
      window_->resize(1000, 700);
      window_->show();
    }
  }
  ~RunningApp() {
    if (window_ != nullptr) window_->close();
  }

  QQuickWindow* window() const { return window_; }
  SessionGate& gate() { return *root_->gate(); }

  QQuickItem* item(const char* name) const {
    return window_ != nullptr ? testing::findItem(window_->contentItem(), name) : nullptr;
  }
  // Whether `name` is on screen: present and visible.
  bool shows(const char* name) const {
    QQuickItem* found = item(name);
    return found != nullptr && found->isVisible();
  }
  void click(const char* name) {
    QQuickItem* target = item(name);
    ASSERT_TRUE(target) << name;
    const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre);
    QCoreApplication::processEvents();
  }
  bool focused(const char* name) const {
    QQuickItem* found = item(name);
    return found != nullptr && found->hasActiveFocus();
  }
  void type(const char* field, const QString& text) {
    if (!focused(field)) click(field);
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());
    QTest::keyClick(window_, Qt::Key_Return);
    QCoreApplication::processEvents();
  }

 private:
  ProviderContainer providers_;
  std::unique_ptr<AutoApp> root_;
  QQmlApplicationEngine engine_;
  QQuickWindow* window_ = nullptr;
};

class NewUser : public ::testing::Test {
 protected:
  NewUser() : service_({{apiHost().toStdString(), "127.0.0.41"}}) {
    const char* before = std::getenv("XDG_DATA_HOME");
    previousData_ = before != nullptr ? before : "";
    ::setenv("XDG_DATA_HOME", data_.path().toLocal8Bit().constData(), 1);
    service_.enableSignIn();
    setCurrentLang(AppLang::en);
  }
  ~NewUser() override {
    ::setenv("XDG_DATA_HOME", previousData_.c_str(), 1);
    setCurrentLang(AppLang::ru);
  }

  // A picture of the window in each language, switched through its flags;
  // each picture is checked as `shoot` checks it.
  void shootInEveryLanguage(RunningApp& app, const QString& step) {
    for (AppLang lang : kAppLangs) {
      const std::string flag = "flag_" + langCode(lang).toStdString();
      app.click(flag.c_str());
      ASSERT_EQ(currentLang(), lang);
      shoot(app, step + "-" + langCode(lang));
    }
    app.click("flag_en");
  }
  // Saves a picture of the window and checks it: not blank, every text
  // drawable, every control inside the window and clear of the others.
  void shoot(RunningApp& app, const QString& name) {
    QCoreApplication::processEvents();
    QTest::qWait(300);  // the entrance animations end
    const QImage image = app.window()->grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
    QDir().mkpath(folder);
    ASSERT_TRUE(image.save(folder + "/sign-in-" + name + ".png"));
    EXPECT_GT(inkShare(image), 0.001) << name.toStdString() << ": blank";
    for (const std::string& box : testing::missingGlyphs(app.window()->contentItem())) {
      ADD_FAILURE() << name.toStdString() << ": no glyphs for " << box;
    }
    for (const std::string& fault : testing::layoutFaults(app.window()->contentItem())) {
      ADD_FAILURE() << name.toStdString() << ": " << fault;
    }
  }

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
    // The login step stacked and centred, compact and not wide, side by side.
    for (const QSize size : {QSize(900, 900), QSize(1000, 400), QSize(1000, 700)}) {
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
  ASSERT_TRUE(waitFor([&] { return app.shows("homeAccount"); }));
  const QString shown = app.item("homeAccount")->property("text").toString();
  EXPECT_TRUE(shown.endsWith(QString::number(qint64(app.gate().home()->accountId())))) << shown.toStdString();
  EXPECT_GT(app.gate().home()->accountId(), 0);
  shoot(app, "home");
}

}  // namespace
}  // namespace kalo::app
