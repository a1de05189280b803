#pragma once

// The one controller of the tray icon, its menu and the main window's
// minimise and close behaviour, and the app's end of the host's wake
// channel. With the tray ready, closing the window hides it; the app ends
// through the menu's "Quit".

#include "app/core/channel/desktop_wake.h"
#include "app/core/channel/messenger.h"
#include "app/core/shell/shell_plugins.h"
#include "app/features/android_auto/connection/auto_vpn.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class Preferences;

// The preferences key of the minimise-to-tray choice.
inline constexpr char kMinimizeToTrayKey[] = "brio_minimize_to_tray";

class DesktopTray {
 public:
  using Command = std::function<QCoro::Task<>(AutoStatus)>;
  using Hook = std::function<QCoro::Task<>()>;
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;

  // The process's tray, over the host's plug-ins and channel layer.
  static DesktopTray& instance();
  DesktopTray();
  DesktopTray(ShellRegistry& shell, Messenger& messenger, OpenPreferences openPreferences, QString iconPath);
  virtual ~DesktopTray();
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  // Puts icon, menu, event listening, close prevention and the wake
  // handler in place. A failure of any step leaves the tray not ready and
  // ends the call normally; the steps done stay done.
  virtual QCoro::Task<> initialize();
  // Rebuilds the menu and tooltip in the current language when ready.
  virtual void refresh();
  bool ready() const { return ready_; }
  bool minimizeToTray() const { return minimizeToTray_; }
  bool quitting() const { return quitting_; }

  // The status the menu shows: none while the home has reported none.
  // A new one is kept and the menu refreshed.
  void update(std::optional<AutoStatus> status);
  const std::optional<AutoStatus>& status() const { return status_; }

  // The home screen that drives the tray, and its hooks: a menu action
  // for the status shown, the quit's preparation, the host's wake and a
  // change of the default route. The home sets and clears them together.
  QPointer<QObject> owner;
  Command onCommand;
  Hook onQuit;
  Hook onWake;
  std::function<void()> onRouteChanged;

  // Events of the tray and the window.
  void handleIconPress();
  void handleMenuClick(const QString& key);
  void handleMinimize();
  void handleCloseRequest();

  // The menu and tooltip for the present status, owner and choice.
  std::vector<TrayMenuItem> menuItems() const;
  QString toolTip() const;

  // The tray's end of the app, as its "Quit" runs it; the window goes
  // last, also when the owner's quit fails, whose failure is then thrown.
  QCoro::Task<> quit();

  // For tests: the tray as if its icon, menu and close prevention were in
  // place.
  void markReady(bool ready) { ready_ = ready; }

 protected:
  bool ready_ = false;
  bool minimizeToTray_ = true;

 private:
  QCoro::Task<> menu();
  QCoro::Task<> hideMinimized();
  void show();
  void onWakeCall(const MethodCall& call);
  QString statusLabel() const;

  ShellRegistry& shell_;
  Messenger& messenger_;
  OpenPreferences openPreferences_;
  QString iconPath_;
  std::shared_ptr<Preferences> prefs_;
  bool quitting_ = false;
  int showCount_ = 0;
  std::optional<AutoStatus> status_;
  std::unique_ptr<QObject> context_;  // the life of the tray's own timers
};

// Where the tray's icon lies: the folder of the running program, then
// "data", the app's asset folder and "assets/images/tray.ico".
QString trayIconPath();

}  // namespace kalo::app
