#include "app/startup.h"

#include "app/core/async/detached.h"
#include "app/core/licences.h"
#include "app/core/lifecycle.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/auto_app.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QQmlComponent>
#include <QTimer>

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

QQuickItem* makeRootItem(QQmlEngine& engine, const QUrl& url, const QVariantMap& initial) {
  QQmlComponent component(&engine, url);
  auto errorsOf = [&component] {
    QStringList errors;
    for (const QQmlError& error : component.errors()) errors << error.toString();
    return errors.isEmpty() ? QStringLiteral("no reason given") : errors.join(QStringLiteral("; "));
  };
  // Null for a component with errors, too.
  QObject* made = component.isError() ? nullptr : component.createWithInitialProperties(initial);
  if (made == nullptr) {
    throw std::runtime_error(
        QStringLiteral("the window's view %1 failed to load: %2").arg(url.toString(), errorsOf()).toStdString());
  }
  auto* item = qobject_cast<QQuickItem*>(made);
  if (item == nullptr) {
    delete made;
    throw std::runtime_error(QStringLiteral("the window's view %1 is not an item").arg(url.toString()).toStdString());
  }
  return item;
}

namespace {

// The start, its failure handed to `failed` while the window lives. The
// arguments live in the coroutine's frame for the whole start.
QCoro::Task<> startReporting(StartupSteps steps, QPointer<QQuickWindow> window,
                             std::function<void(const QString&)> failed) {
  QString why;
  try {
    co_await startApp(std::move(steps));
    co_return;
  } catch (const std::exception& e) {
    why = QString::fromUtf8(e.what());
  } catch (...) {
    why = QStringLiteral("an unknown failure");
  }
  if (window && failed) failed(why);
}

}  // namespace

AppRun::AppRun(QQmlEngine& engine, QQuickWindow& window, ExitRequests& exits, QUrl rootView, Hooks hooks)
    : engine_(engine), window_(window), exits_(exits), rootView_(std::move(rootView)), hooks_(std::move(hooks)) {}

AppRun::~AppRun() {
  endViews();
  root_.reset();
  providers_.reset();
  lifecycle_.reset();
}

void AppRun::endViews() {
  if (ended_) return;
  ended_ = true;
  // Work still in flight ends while every object it may resume lives.
  if (providers_) providers_->end();
  finishCancelledWork();
  delete rootItem_;  // the views go before the objects they show
  rootItem_ = nullptr;
}

void AppRun::runAutoApp() {
  // Animations follow the desktop's setting from the first frame on,
  // without waiting for the desktop's answer.
  ReducedMotion::instance().followDesktop(QDBusConnection::sessionBus());
  providers_ = std::make_unique<ProviderContainer>();
  if (hooks_.customise) hooks_.customise(*providers_);
  root_ = std::make_unique<AutoApp>(*providers_, DesktopTray::instance());
  // Bindings to translated texts follow the toolkit's new translations.
  QObject::connect(root_.get(), &AutoApp::languageChanged, &engine_, [e = &engine_] { e->retranslate(); });
  rootItem_ = makeRootItem(engine_, rootView_, {{QStringLiteral("app"), QVariant::fromValue(root_.get())}});
  rootItem_->setParentItem(window_.contentItem());
  if (rootItem_->metaObject()->indexOfProperty("locale") >= 0) root_->keepLocaleOf(rootItem_);
  root_->measureWhileShown(&window_);
  if (hooks_.rootViewIn) hooks_.rootViewIn();
}

void AppRun::start() {
  StartupSteps steps;
  steps.registerLicences = [] { LicenceRegistry::add(shippedDataLicences); };
  steps.loadLanguage = [] { return loadAppLang([] { return Preferences::openDefault(); }); };
  steps.tunnel = []() -> ServiceTunnel& { return ServiceTunnel::instance(); };
  steps.installLifecycle = [this](ServiceTunnel& tunnel) {
    lifecycle_ = std::make_unique<AppLifecycle>(tunnel, [] { QCoreApplication::exit(0); });
    lifecycle_->attachToApplication();
    exits_.handTo(*lifecycle_);
  };
  steps.tray = &DesktopTray::instance();
  steps.runAutoApp = [this] { runAutoApp(); };
  steps.exitRequested = [this] { return exits_.requested(); };
  // On the event loop, so that a failure can end the loop with a message
  // rather than leave a process without a window.
  QPointer<QQuickWindow> window(&window_);
  QTimer::singleShot(0, &window_, [steps = std::move(steps), window, failed = hooks_.failed] {
    runDetached("The app's start", [steps, window, failed] { return startReporting(steps, window, failed); });
  });
}

}  // namespace kalo::app
