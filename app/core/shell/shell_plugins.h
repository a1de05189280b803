#pragma once

// What the host gives the app of the desktop: its plug-ins, registered by
// name in the host's order. The app reaches the window, the tray and the
// screens only through these, so tests put fakes in their place.

#include <QCoroTask>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QGeoPositionInfoSource;

namespace kalo::platform {
class SecureStore;
}

namespace kalo::app {

// One entry of the tray's context menu.
struct TrayMenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  QString key;  // empty for an item that is not clicked
  QString label;
  bool enabled = true;
  bool checked = false;  // a check item's tick
  bool operator==(const TrayMenuItem&) const = default;
};

// The tray icon and its context menu.
class TrayPlugin {
 public:
  struct Listener {
    std::function<void()> onIconPress;  // a press on the icon that asks for the menu
    std::function<void(const QString& key)> onMenuClick;
  };
  virtual ~TrayPlugin() = default;
  // Shows the icon from `path`; throws when there is no tray to show it in
  // or the picture does not load.
  virtual void setIcon(const QString& path) = 0;
  virtual QCoro::Task<> setContextMenu(std::vector<TrayMenuItem> items) = 0;
  virtual QCoro::Task<> setToolTip(QString text) = 0;
  // Shows the menu at the pointer, without bringing the app to the front.
  virtual void popUpContextMenu() = 0;
  virtual void listen(Listener listener) = 0;
};

// The main window as the tray drives it.
class WindowManager {
 public:
  struct Listener {
    std::function<void()> onMinimize;
    std::function<void()> onCloseRequest;  // only while close prevention is on
  };
  virtual ~WindowManager() = default;
  virtual void ensureInitialized() = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual void restore() = 0;
  virtual void focus() = 0;
  virtual bool isMinimized() const = 0;
  // On: the window's close button asks, through the listener, instead of
  // closing the window.
  virtual void setPreventClose(bool on) = 0;
  // Destroys the window, which ends the app's event loop.
  virtual void destroy() = 0;
  virtual void listen(Listener listener) = 0;
};

// The screens the window may stand on.
struct ScreenFacts {
  QString name;
  QRect geometry;  // logical pixels
  double devicePixelRatio = 1;
};
class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual std::vector<ScreenFacts> screens() const = 0;
};

// Opens the user's secure store in a folder.
using SecureStorage = std::function<std::shared_ptr<platform::SecureStore>(const std::string& folder)>;

// Makes a position source of the desktop's location service (the caller
// owns it), or none where there is none.
using PositionSources = std::function<QGeoPositionInfoSource*()>;

// The host's plug-ins as registered. A plug-in registers through the
// registrar of its name, which notes the name in `registered`.
class ShellRegistry {
 public:
  // The process's registry, the one the host fills.
  static ShellRegistry& instance();

  ShellRegistry& registrar(const QString& name) {
    registered.append(name);
    return *this;
  }

  QStringList registered;
  SecureStorage secureStorage;  // empty: the platform's own store
  PositionSources positions;    // empty: no location service
  ScreenInfo* screens = nullptr;
  TrayPlugin* tray = nullptr;
  WindowManager* windowManager = nullptr;

  // The plug-ins go with their host; the names stay as a record.
  void clear() {
    secureStorage = {};
    positions = {};
    screens = nullptr;
    tray = nullptr;
    windowManager = nullptr;
  }
};

}  // namespace kalo::app
