/*
 * Builds the main window around one engine and takes both down again. createNativeWindow() makes
 * the engine, the plug-ins, the route watch and then the app run, which is given the engine.
 * Showing waits on rootViewIn_, set by the app run's hook. destroyWindow() drops only the native
 * window and may end the loop; the owned objects go in the destructor.
 */
#include "host/host_window.h"

#include "app/core/channel/messenger.h"
#include "platform/route_change.h"

#include <QCoreApplication>
#include <QIcon>

namespace kalo::host {

// engine_ is declared after routeWake_, so it does not exist yet here; the lambda reads it only
// when a wake is due.
HostWindow::HostWindow(EngineSettings settings, app::ExitRequests& exits, app::AppClock& clock)
    : settings_(std::move(settings)),
      exits_(exits),
      routeWake_(
          clock, [this] { return engine_ != nullptr; },
          [](const QByteArray& message) {
            app::Messenger::instance().send(QString::fromLatin1(app::kDesktopWakeChannel), message);
          }),
      quit_([](int code) { QCoreApplication::exit(code); }) {}

HostWindow::~HostWindow() { beforeDestroy(); }

bool HostWindow::createNativeWindow(const QString& title, QPoint origin, QSize size) {
  setTitle(title);
  setIcon(QIcon(QStringLiteral(":/assets/images/tray.ico")));
  setPosition(origin);
  resize(size);
  create();

  engine_ = std::make_unique<QQmlEngine>();
  if (engine_ == nullptr) return false;
  plugins_ = std::make_unique<ShellPlugins>(
      app::ShellRegistry::instance(), *this, [this] { destroyWindow(); }, [this] { exits_.request(); }, engine_.get());
  RegisterShellPlugins(app::ShellRegistry::instance(), *plugins_);

  std::string why;
  if (std::optional<platform::RouteChangeWatch> watch = platform::RouteChangeWatch::open(&why)) {
    routeWake_.watch(std::make_unique<platform::RouteChangeWatch>(std::move(*watch)));
  } else {
    qWarning("Default-route changes will not wake the app: %s", why.c_str());  // no wake is sent
  }

  app_ = std::make_unique<app::AppRun>(
      *engine_, *this, exits_, settings_.rootView,
      app::AppRun::Hooks{[this] {
                           rootViewIn_ = true;
                           show();
                         },
                         [this](const QString& reason) { emit failed(reason); }, settings_.customise});
  app_->start();
  return true;
}

void showFromSecondCopy(QWindow& window) {
  // States are flags, so only the minimised bit is cleared: minimised and maximised (1 | 2 = 3)
  // becomes 2, and the window comes back maximised.
  if ((window.windowStates() & Qt::WindowMinimized) != 0) {
    window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);  // restored
  }
  window.show();
  window.raise();
  window.requestActivate();
}

void HostWindow::showFromSecondCopy() {
  // Before the root view is in the window shows itself once it is.
  if (!destroyed_ && rootViewIn_) kalo::host::showFromSecondCopy(*this);
}

void HostWindow::destroyWindow() {
  if (destroyed_) return;
  // Set first, so a call that re-enters through hide() or destroy() returns at once.
  destroyed_ = true;
  hide();
  QWindow::destroy();
  // The app and the engine go once the loop has ended, outside the work
  // that asked for the end.
  if (quitWhenClosed_) quit(0);
}

void HostWindow::quit(int code) {
  if (quit_) quit_(code);
}

// The order differs from the members' own. The wake stops before the engine it asks about goes,
// and the plug-ins go last, since the shell registry points at them until their destructor clears
// it.
void HostWindow::beforeDestroy() {
  routeWake_.stop();
  if (app_) app_->endViews();
  engine_.reset();
  app_.reset();
  plugins_.reset();
}

}  // namespace kalo::host
