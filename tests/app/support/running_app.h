#pragma once

// One run of the app in the test's process: its providers, root and window,
// offscreen, against the stand-in service (the API host alone, no origin
// race, the client's requests watched and given `interceptors` too), driven
// by mouse and key events on the window. `customise` may override further
// providers before the root is made. The app ends once every request of its
// client has its answer, so that none is left under way.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/async/detached.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/common/auto_app.h"
#include "app/qml_module.h"
#include "tests/app/support/quiet_measurements.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"
#include "tests/support/standin_service.h"

#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace kalo::app::testing {

class RunningApp {
 public:
  explicit RunningApp(const testing_support::StandinService& service,
                      const std::function<void(ProviderContainer&)>& customise = {},
                      std::vector<std::shared_ptr<Interceptor>> interceptors = {}) {
    quietMeasurements(providers_);
    interceptors.push_back(watch_);
    providers_.override(appApiClientProvider, [&service, interceptors](ProviderContainer& c) {
      std::unique_ptr<ApiClient> client =
          makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                           [&c]() -> AuthSession& { return readAuthSession(c); }, &service.routing(), {apiHost()});
      for (const std::shared_ptr<Interceptor>& interceptor : interceptors) client->addInterceptor(interceptor);
      return client;
    });
    if (customise) customise(providers_);
    root_ = std::make_unique<AutoApp>(providers_, DesktopTray::instance(), [] {});
    engine_->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(static_cast<QObject*>(root_.get()))}});
    engine_->load(qmlViewUrl(QStringLiteral("Main")));
    window_ = engine_->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    if (window_ != nullptr) {
      window_->resize(1000, 700);
      window_->show();
      window_->requestActivate();
      // As the app's start does: the window's place in front and its
      // frames drive the screens.
      root_->measureWhileShown(window_);
    }
  }
  // The app's end: the window, the views and the root go, then the
  // providers, and the work their end cancelled runs to its end.
  ~RunningApp() {
    EXPECT_TRUE(runUntil([this] { return watch_->answered >= watch_->sent.size(); }, 15000))
        << watch_->answered << " of " << watch_->sent.size() << " requests answered";
    if (window_ != nullptr) window_->close();
    engine_.reset();
    root_.reset();
    providers_.end();
    finishCancelledWork();
  }

  QQuickWindow* window() const { return window_; }
  SessionGate& gate() { return *root_->gate(); }
  ProviderContainer& providers() { return providers_; }

  QQuickItem* item(const char* name) const {
    return window_ != nullptr ? findShownItem(window_->contentItem(), name) : nullptr;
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
  // Saves a picture of the window as `fileName`.png in the screenshots
  // folder and checks it: not blank, every text drawable, every control
  // inside the window and clear of the others.
  QImage shoot(const QString& fileName) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QImage image = window_->grabWindow();
    EXPECT_FALSE(image.isNull()) << fileName.toStdString();
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + QLatin1Char('/') + fileName + QStringLiteral(".png"))) << fileName.toStdString();
    EXPECT_GT(inkShare(image), 0.001) << fileName.toStdString() << ": blank";
    for (const std::string& box : missingGlyphs(window_->contentItem())) {
      ADD_FAILURE() << fileName.toStdString() << ": no glyphs for " << box;
    }
    for (const std::string& fault : layoutFaults(window_->contentItem())) {
      ADD_FAILURE() << fileName.toStdString() << ": " << fault;
    }
    return image;
  }
  // Runs `step` in each language, chosen through the window's flags, and
  // goes back to English.
  void inEveryLanguage(const std::function<void(AppLang)>& step) {
    for (AppLang lang : kAppLangs) {
      const std::string flag = "flag_" + langCode(lang).toStdString();
      click(flag.c_str());
      EXPECT_EQ(currentLang(), lang);
      step(lang);
    }
    click("flag_en");
  }
  void type(const char* field, const QString& text) {
    if (!focused(field)) click(field);
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());
    QTest::keyClick(window_, Qt::Key_Return);
    QCoreApplication::processEvents();
  }

 private:
  std::shared_ptr<RequestWatch> watch_ = std::make_shared<RequestWatch>(AppClock::instance());
  ProviderContainer providers_;
  std::unique_ptr<AutoApp> root_;
  std::unique_ptr<QQmlApplicationEngine> engine_ = std::make_unique<QQmlApplicationEngine>();
  QQuickWindow* window_ = nullptr;
};

}  // namespace kalo::app::testing
