#pragma once

// The tray and window controller, as a stand-in until the real one lands
// here: it keeps the name and interface its callers use and does the least
// they rely on.

#include "app/features/android_auto/connection/auto_vpn.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace kalo::app {

// The preferences key of the minimise-to-tray choice.
inline constexpr char kMinimizeToTrayKey[] = "brio_minimize_to_tray";

// Without a tray it stays not ready, so `refresh` does nothing.
class DesktopTray {
 public:
  using Command = std::function<QCoro::Task<>(AutoStatus)>;
  using Hook = std::function<QCoro::Task<>()>;

  virtual ~DesktopTray() = default;
  static DesktopTray& instance();
  virtual QCoro::Task<> initialize();
  virtual void refresh() {}
  bool ready() const { return ready_; }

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

  // For tests: the tray as if its icon, menu and close prevention were in
  // place.
  void markReady(bool ready) { ready_ = ready; }

 protected:
  bool ready_ = false;
  bool minimizeToTray_ = true;

 private:
  std::optional<AutoStatus> status_;
};

}  // namespace kalo::app
