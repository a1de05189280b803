#pragma once

// The desktop's plug-ins the host gives the app, each registered through
// the registrar of its name, in this order: secure storage, screen
// information, tray, URL launcher, window manager.

#include "app/core/shell/shell_plugins.h"
#include "app/core/telegram/open_bot.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

#include <functional>
#include <memory>

namespace kalo::host {

// The tray icon and menu of the desktop's tray host.
class QtTrayPlugin final : public QObject, public app::TrayPlugin {
  Q_OBJECT
 public:
  QtTrayPlugin();
  ~QtTrayPlugin() override;
  void setIcon(const QString& path) override;
  QCoro::Task<> setContextMenu(std::vector<app::TrayMenuItem> items) override;
  QCoro::Task<> setToolTip(QString text) override;
  void popUpContextMenu() override;
  void listen(Listener listener) override;

  QMenu* menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  Listener listener_;
};

// The main window as the tray drives it. Close prevention is a filter of
// the window's close events; without it a close goes to `closed`.
class HostWindowManager final : public QObject, public app::WindowManager {
  Q_OBJECT
 public:
  // `destroyWindow` takes the window down, which ends the event loop.
  HostWindowManager(QWindow& window, std::function<void()> destroyWindow, std::function<void()> closed);
  void ensureInitialized() override {}
  void hide() override;
  void show() override;
  void restore() override;
  void focus() override;
  bool isMinimized() const override;
  void setPreventClose(bool on) override { preventClose_ = on; }
  void destroy() override;
  void listen(Listener listener) override { listener_ = std::move(listener); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  std::function<void()> destroyWindow_;
  std::function<void()> closed_;
  Listener listener_;
  bool preventClose_ = false;
};

// The screens, from the toolkit.
class QtScreenInfo final : public app::ScreenInfo {
 public:
  std::vector<app::ScreenFacts> screens() const override;
};

// The plug-ins of one host window, registered with `registry` in order
// and taken out of it when they go.
class ShellPlugins {
 public:
  ShellPlugins(app::ShellRegistry& registry, QWindow& window, std::function<void()> destroyWindow,
               std::function<void()> closed);
  ~ShellPlugins();
  QtTrayPlugin& tray() { return tray_; }
  HostWindowManager& windowManager() { return windowManager_; }

 private:
  friend void RegisterShellPlugins(app::ShellRegistry& registry, ShellPlugins& plugins);
  app::ShellRegistry& registry_;
  QtScreenInfo screens_;
  QtTrayPlugin tray_;
  HostWindowManager windowManager_;
  app::LinkOpener previousLauncher_;
};

// Registers `plugins` with `registry` in the host's order.
void RegisterShellPlugins(app::ShellRegistry& registry, ShellPlugins& plugins);

}  // namespace kalo::host
