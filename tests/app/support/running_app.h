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
#include "app/features/geo/geo_report.h"
#include "app/features/notifications/desktop_notifier.h"
#include "app/features/update/app_update.h"
#include "app/qml_module.h"
#include "app/startup.h"
#include "tests/app/support/quiet_measurements.h"
#include "tests/app/support/released_processes.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"
#include "tests/support/standin_service.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace kalo::app::testing {

class RunningApp : public WindowDriver {
 public:
  explicit RunningApp(const testing_support::StandinService& service,
                      const std::function<void(ProviderContainer&)>& customise = {},
                      std::vector<std::shared_ptr<Interceptor>> interceptors = {}) {
    quietMeasurements(*providers_);
    // No desktop notification service unless the test brings its own bus:
    // never the session bus of whoever runs the tests.
    providers_->override(desktopNotifierProvider, [](ProviderContainer&) { return makeDbusNotifier(QString()); });
    // Nor a location service: no consent dialog, no report.
    providers_->override(geoReportProvider, [](ProviderContainer& c) { return makeGeoReport(c, nullptr); });
    // Nor the service's download hosts: no update unless the test brings one.
    providers_->override(appUpdateProvider, [](ProviderContainer&) {
      return std::make_unique<AppUpdateCheck>(
          []() -> QCoro::Task<std::optional<AppUpdate>> { co_return std::nullopt; });
    });
    interceptors.push_back(watch_);
    providers_->override(appApiClientProvider, [&service, interceptors](ProviderContainer& c) {
      std::unique_ptr<ApiClient> client =
          makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                           [&c]() -> AuthSession& { return readAuthSession(c); }, &service.routing(), {apiHost()});
      for (const std::shared_ptr<Interceptor>& interceptor : interceptors) client->addInterceptor(interceptor);
      return client;
    });
    if (customise) customise(*providers_);
    root_ = std::make_unique<AutoApp>(*providers_, DesktopTray::instance());
    // As the host does: the module's root item in a window of its own.
    window_ = std::make_unique<QQuickWindow>();
    window_->setTitle(root_->title());
    window_->resize(1000, 700);
    try {
      rootItem_ = makeRootItem(*engine_, qmlViewUrl(QStringLiteral("Main")),
                               {{QStringLiteral("app"), QVariant::fromValue(static_cast<QObject*>(root_.get()))}});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return;
    }
    rootItem_->setParentItem(window_->contentItem());
    drive(window_.get());
    root_->keepLocaleOf(rootItem_);
    window_->show();
    window_->requestActivate();
    // As the app's start does: the window's place in front and its
    // frames drive the screens.
    root_->measureWhileShown(window_.get());
  }
  // The app's end: the window, the views and the root go, then the
  // providers, and the work their end cancelled runs to its end.
  ~RunningApp() {
    EXPECT_TRUE(runUntil([this] { return watch_->answered >= watch_->sent.size(); }, 15000))
        << watch_->answered << " of " << watch_->sent.size() << " requests answered";
    if (window_ != nullptr) window_->hide();
    delete rootItem_;
    engine_.reset();
    window_.reset();
    root_.reset();
    providers_->end();
    finishCancelledWork();
    // The objects go now, so that what their going wakes (a wait of the
    // controller, say) runs to its end too.
    providers_.reset();
    finishCancelledWork();
    EXPECT_TRUE(releasedProcessesGone()) << "a broker process of the app still runs";
  }

  QQuickWindow* window() const { return window_.get(); }
  SessionGate& gate() { return *root_->gate(); }
  AutoApp& root() { return *root_; }
  ProviderContainer& providers() { return *providers_; }

 private:
  std::shared_ptr<RequestWatch> watch_ = std::make_shared<RequestWatch>(AppClock::instance());
  std::unique_ptr<ProviderContainer> providers_ = std::make_unique<ProviderContainer>();
  std::unique_ptr<AutoApp> root_;
  std::unique_ptr<QQmlEngine> engine_ = std::make_unique<QQmlEngine>();
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* rootItem_ = nullptr;
};

}  // namespace kalo::app::testing
