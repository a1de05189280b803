#pragma once

// The host's main window: it holds the engine that runs the app, gives the
// app the desktop's plug-ins, shows itself once the app's root view is in,
// and wakes the app when a default route changes.

#include "app/core/lifecycle.h"
#include "app/core/time/app_clock.h"
#include "app/startup.h"
#include "host/route_wake.h"
#include "host/shell_plugins.h"

#include <QPoint>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSize>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

namespace kalo::host {

inline constexpr char kWindowTitle[] = "Kalo Brio";
inline constexpr QPoint kWindowOrigin{10, 10};
inline constexpr QSize kWindowSize{460, 720};

// What the host hands the engine.
struct EngineSettings {
  QUrl rootView;          // the app's root item
  QStringList arguments;  // the program's arguments after its name; the app ignores them
  // For tests: the app's providers as the test gives them.
  std::function<void(app::ProviderContainer&)> customise;
};

// What a second copy asks of the first's window: restored when minimised,
// else shown (also from the tray); raised and activated.
void showFromSecondCopy(QWindow& window);

class HostWindow : public QQuickWindow {
  Q_OBJECT
 public:
  HostWindow(EngineSettings settings, app::ExitRequests& exits, app::AppClock& clock = app::AppClock::instance());
  ~HostWindow() override;

  // Sets the window up at `origin` with `size` (logical pixels), then
  // makes the engine, registers the plug-ins, starts the route watch and
  // the app. False when the engine cannot be made. The window stays
  // hidden until the app's root view is in: a hidden window renders no
  // frame to wait for, so the root view's arrival stands for the first
  // frame.
  bool createNativeWindow(const QString& title, QPoint origin, QSize size);
  // Destroying the window ends the event loop with 0.
  void setQuitWhenClosed(bool on) { quitWhenClosed_ = on; }
  // How the loop is ended; the toolkit's own unless a test gives another.
  void setQuit(std::function<void(int code)> quit) { quit_ = std::move(quit); }

  // What a second copy asks: restored when minimised, else shown; raised
  // and activated.
  void showFromSecondCopy();

  // The tray's end of the window: the app and the engine go, the native
  // window with them, and the loop ends.
  void destroyWindow();
  bool destroyed() const { return destroyed_; }

  RouteWake& routeWake() { return routeWake_; }

 signals:
  // The app's start failed, or its root view could not be made.
  void failed(const QString& why);

 private:
  void beforeDestroy();
  void quit(int code);

  EngineSettings settings_;
  app::ExitRequests& exits_;
  RouteWake routeWake_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<ShellPlugins> plugins_;
  std::unique_ptr<app::AppRun> app_;
  std::function<void(int)> quit_;
  bool quitWhenClosed_ = false;
  bool rootViewIn_ = false;
  bool destroyed_ = false;
};

}  // namespace kalo::host
