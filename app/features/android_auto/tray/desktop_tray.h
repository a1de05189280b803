#pragma once

// The tray and window controller, as a stand-in until the real one lands
// here: it keeps the name and interface its callers use and does the least
// they rely on.

#include <QCoroTask>

namespace kalo::app {

// The preferences key of the minimise-to-tray choice.
inline constexpr char kMinimizeToTrayKey[] = "brio_minimize_to_tray";

// Without a tray it stays not ready, so `refresh` does nothing.
class DesktopTray {
 public:
  virtual ~DesktopTray() = default;
  static DesktopTray& instance();
  virtual QCoro::Task<> initialize();
  virtual void refresh() {}
  bool ready() const { return ready_; }

 protected:
  bool ready_ = false;
  bool minimizeToTray_ = true;
};

}  // namespace kalo::app
