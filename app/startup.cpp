#include "app/startup.h"

#include "app/core/async/detached.h"
#include "app/core/licences.h"
#include "app/core/lifecycle.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/auto_app.h"
#include "platform/interrupts.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

namespace kalo::app {

QCoro::Task<> startApp(StartupSteps steps) {
  steps.registerLicences();
  co_await steps.loadLanguage();
  if (steps.exitRequested()) co_return;
  ServiceTunnel& tunnel = steps.tunnel();
  runDetached("The fallback tunnel's start",
              [&tunnel] { return tunnel.ensureStarted(); });  // comes up in the background
  steps.installLifecycle(tunnel);
  try {
    co_await steps.tray->initialize();
  } catch (const std::exception& e) {
    qWarning("The tray is not ready: %s", e.what());  // the app starts without it
  } catch (...) {
    qWarning("The tray is not ready");
  }
  if (steps.exitRequested()) co_return;
  steps.runAutoApp();
}

namespace {

// Loads the root view; throws, with the engine's errors, when it yields no
// window to show.
void showRootView(QQmlApplicationEngine& engine, const QUrl& url) {
  QStringList errors;
  QObject::connect(&engine, &QQmlEngine::warnings, &engine, [&errors](const QList<QQmlError>& warnings) {
    for (const QQmlError& warning : warnings) errors << warning.toString();
  });
  engine.load(url);
  QObject::disconnect(&engine, &QQmlEngine::warnings, &engine, nullptr);
  const QList<QObject*> roots = engine.rootObjects();
  if (roots.isEmpty()) {
    throw std::runtime_error(QStringLiteral("the window's view %1 failed to load: %2")
                                 .arg(url.toString(), errors.isEmpty() ? QStringLiteral("no reason given")
                                                                       : errors.join(QStringLiteral("; ")))
                                 .toStdString());
  }
  if (qobject_cast<QWindow*>(roots.first()) == nullptr) {
    throw std::runtime_error(QStringLiteral("the window's view %1 is not a window").arg(url.toString()).toStdString());
  }
}

}  // namespace

int runMain(int argc, char** argv, const QUrl& rootView) {
  ExitRequests exits([] { QCoreApplication::exit(0); });
  // SIGINT and SIGTERM become exit requests on the event loop. The watch
  // blocks them only in threads started after it, and the toolkit starts
  // threads of its own, which they would otherwise kill: it comes first.
  // A request posted before the event loop runs is handled once it does.
  platform::InterruptWatch interrupts([&exits] {
    QMetaObject::invokeMethod(
        &exits, [&exits] { exits.request(); }, Qt::QueuedConnection);
  });
  QApplication application(argc, argv);  // binds the toolkit: only the watch reaches the platform before it
  application.setQuitOnLastWindowClosed(false);
  application.setWindowIcon(QIcon(QStringLiteral(":/assets/images/tray.ico")));
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  std::unique_ptr<AppLifecycle> lifecycle;
  std::unique_ptr<ProviderContainer> providers;
  std::unique_ptr<AutoApp> root;
  std::unique_ptr<QQmlApplicationEngine> engine;

  StartupSteps steps;
  steps.registerLicences = [] { LicenceRegistry::add(shippedDataLicences); };
  steps.loadLanguage = [] { return loadAppLang([] { return Preferences::openDefault(); }); };
  steps.tunnel = []() -> ServiceTunnel& { return ServiceTunnel::instance(); };
  steps.installLifecycle = [&lifecycle, &exits](ServiceTunnel& tunnel) {
    lifecycle = std::make_unique<AppLifecycle>(tunnel, [] { QCoreApplication::exit(0); });
    lifecycle->attachToApplication();
    exits.handTo(*lifecycle);
  };
  steps.tray = &DesktopTray::instance();
  steps.runAutoApp = [&] {
    // Animations follow the desktop's setting from the first frame on,
    // without waiting for the desktop's answer.
    ReducedMotion::instance().followDesktop(QDBusConnection::sessionBus());
    providers = std::make_unique<ProviderContainer>();
    root = std::make_unique<AutoApp>(*providers, DesktopTray::instance(), [&exits] { exits.request(); });
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(root.get())}});
    // Bindings to translated texts follow the toolkit's new translations.
    QObject::connect(root.get(), &AutoApp::languageChanged, engine.get(), [e = engine.get()] { e->retranslate(); });
    showRootView(*engine, rootView);
    QObject* window = engine->rootObjects().first();
    if (window->metaObject()->indexOfProperty("locale") >= 0) root->keepLocaleOf(window);
    root->measureWhileShown(qobject_cast<QWindow*>(window));
  };
  steps.exitRequested = [&exits] { return exits.requested(); };
  // The start runs on the event loop, so that a failure in it can end the
  // loop with a message rather than leave a process without a window.
  QTimer::singleShot(0, &application, [&steps] {
    runDetached("The app's start", [&steps]() -> QCoro::Task<> {
      try {
        co_await startApp(std::move(steps));
      } catch (const std::exception& e) {
        qCritical("The app could not start: %s", e.what());
        QCoreApplication::exit(1);
      } catch (...) {
        qCritical("The app could not start");
        QCoreApplication::exit(1);
      }
    });
  });
  const int code = application.exec();
  // Work still in flight ends while every object it may resume lives.
  if (providers) providers->end();
  finishCancelledWork();
  engine.reset();  // the views go before the objects they show
  root.reset();
  providers.reset();
  lifecycle.reset();
  return code;
}

}  // namespace kalo::app
