#pragma once

// The desktop's plug-ins the host gives the app, each registered through
// the registrar of its name, in this order: secure storage, screen
// information, tray, URL launcher, window manager.

#include "app/core/shell/shell_plugins.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/chat/chat_photo.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSystemTrayIcon>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>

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
// The chat's photo picker: the toolkit's image file dialog (QtQuick.Dialogs)
// over the host window, no size, quality or camera options. One dialog at a
// time; the path of the chosen file, or none when the user cancelled.
class QtImagePicker final : public QObject {
  Q_OBJECT
 public:
  QtImagePicker(QQmlEngine& engine, QWindow& window) : engine_(engine), window_(&window) {}
  QCoro::Task<std::optional<QString>> pick();
  // The dialog open now, or none: for tests, which answer it.
  QObject* dialog() const { return dialog_.get(); }

 signals:
  void opened();

 private:
  QQmlEngine& engine_;
  QPointer<QWindow> window_;
  std::unique_ptr<QObject> dialog_;
};

class QtScreenInfo final : public app::ScreenInfo {
 public:
  std::vector<app::ScreenFacts> screens() const override;
};

// The plug-ins of one host window, registered with `registry` in order
// and taken out of it when they go.
class ShellPlugins {
 public:
  // Without `engine` there is no photo picker.
  ShellPlugins(app::ShellRegistry& registry, QWindow& window, std::function<void()> destroyWindow,
               std::function<void()> closed, QQmlEngine* engine = nullptr);
  ~ShellPlugins();
  QtTrayPlugin& tray() { return tray_; }
  HostWindowManager& windowManager() { return windowManager_; }
  QtImagePicker* imagePicker() { return imagePicker_.get(); }

 private:
  friend void RegisterShellPlugins(app::ShellRegistry& registry, ShellPlugins& plugins);
  app::ShellRegistry& registry_;
  QtScreenInfo screens_;
  QtTrayPlugin tray_;
  HostWindowManager windowManager_;
  app::LinkOpener previousLauncher_;
  std::unique_ptr<QtImagePicker> imagePicker_;
  std::optional<app::ChatPhotoPathPicker> previousPicker_;
};

// Registers `plugins` with `registry` in the host's order.
void RegisterShellPlugins(app::ShellRegistry& registry, ShellPlugins& plugins);

}  // namespace kalo::host
