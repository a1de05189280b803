#include "app/startup.h"

#include "app/core/licences.h"
#include "app/core/lifecycle.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/auto_app.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

namespace kalo::app {

QCoro::Task<> startApp(StartupSteps steps) {
  steps.registerLicences();
  co_await steps.loadLanguage();
  steps.tunnel->ensureStarted();  // comes up in the background
  steps.installLifecycle();
  try {
    co_await steps.tray->initialize();
  } catch (...) {
    // A tray that cannot come up stays not ready; the app starts without it.
  }
  steps.runAutoApp();
}

int runMain(int argc, char** argv) {
  QApplication application(argc, argv);  // binds the toolkit before anything reaches the platform
  application.setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  AppLifecycle lifecycle(ServiceTunnel::instance(), [] { QCoreApplication::exit(0); });
  std::unique_ptr<ProviderContainer> providers;
  std::unique_ptr<AutoApp> root;
  std::unique_ptr<QQmlApplicationEngine> engine;

  StartupSteps steps;
  steps.registerLicences = [] { LicenceRegistry::add(shippedDataLicences); };
  steps.loadLanguage = [] { return loadAppLang([] { return Preferences::openDefault(); }); };
  steps.tunnel = &ServiceTunnel::instance();
  steps.installLifecycle = [&lifecycle] { lifecycle.attachToApplication(); };
  steps.tray = &DesktopTray::instance();
  steps.runAutoApp = [&] {
    providers = std::make_unique<ProviderContainer>();
    root = std::make_unique<AutoApp>(*providers, DesktopTray::instance(), [&lifecycle] { lifecycle.exitRequested(); });
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("autoApp"), root.get());
    engine->load(QUrl(QStringLiteral("qrc:/kalo/qml/Main.qml")));
  };
  // Nobody awaits the start: a failure in it ends the app with a message
  // rather than vanishing.
  [](StartupSteps s) -> QCoro::Task<> {
    try {
      co_await startApp(std::move(s));
    } catch (const std::exception& e) {
      qCritical("The app could not start: %s", e.what());
      QCoreApplication::exit(1);
    }
  }(std::move(steps));
  const int code = application.exec();
  engine.reset();  // the views go before the objects they show
  root.reset();
  providers.reset();
  return code;
}

}  // namespace kalo::app
