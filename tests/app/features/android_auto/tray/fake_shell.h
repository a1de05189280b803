/*
 * Records what the tray code does to its plug-ins, so a test can check both the order of calls and
 * their end state. Most calls push a short word onto `calls`, and the setters also keep the last
 * value given. The listeners handed over are kept too, so a test can fire them and play the
 * desktop's part.
 */
#pragma once

// Plug-ins that record what the tray asks of them, for tests of the tray
// without a desktop.
#include "app/core/shell/shell_plugins.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>

#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app::testing {

class FakeTrayPlugin final : public TrayPlugin {
 public:
  void setIcon(const QString& path) override {
    calls.push_back("icon");
    // The call is recorded before the throw, so a failed load still shows as "icon" in `calls`
    // while `icon` keeps its earlier path.
    if (iconFails) throw std::runtime_error("the tray icon does not load");
    icon = path;
  }
  QCoro::Task<> setContextMenu(std::vector<TrayMenuItem> items) override {
    calls.push_back("menu");
    menu = std::move(items);
    co_return;
  }
  QCoro::Task<> setToolTip(QString text) override {
    calls.push_back("tooltip");
    tip = std::move(text);
    co_return;
  }
  void popUpContextMenu() override { ++popUps; }
  void listen(Listener next) override {
    calls.push_back("listen");
    listener = std::move(next);
  }

  bool iconFails = false;
  QString icon;
  std::vector<TrayMenuItem> menu;
  QString tip;
  int popUps = 0;
  Listener listener;
  std::vector<std::string> calls;
};

class FakeWindowManager final : public WindowManager {
 public:
  void ensureInitialized() override { calls.push_back("init"); }
  void hide() override {
    calls.push_back("hide");
    visible = false;
  }
  void show() override {
    calls.push_back("show");
    visible = true;
  }
  void restore() override {
    calls.push_back("restore");
    // With `restoreLags` set, the restore is recorded but isMinimized() stays true until the test
    // clears `minimized` itself.
    if (!restoreLags) minimized = false;
  }
  void focus() override { calls.push_back("focus"); }
  bool isMinimized() const override { return minimized; }
  void setPreventClose(bool on) override {
    calls.push_back(on ? "prevent" : "allow");
    preventClose = on;
  }
  void destroy() override {
    calls.push_back("destroy");
    destroyed = true;
  }
  void listen(Listener next) override {
    calls.push_back("listen");
    listener = std::move(next);
  }
  // The user's minimise, as the window reports it.
  void minimize() {
    // Set before the callback, so a listener that asks isMinimized() already gets true.
    minimized = true;
    if (listener.onMinimize) listener.onMinimize();
  }

  bool visible = true;
  bool minimized = false;
  bool restoreLags = false;  // the window takes its time to report the restore
  bool preventClose = false;
  bool destroyed = false;
  Listener listener;
  std::vector<std::string> calls;
};

// A registry holding the two fakes.
struct FakeShell {
  FakeShell() {
    // The registry points at members of this same object, so a copied or moved FakeShell would
    // still refer to the fakes of the first one.
    registry.tray = &tray;
    registry.windowManager = &window;
  }
  FakeTrayPlugin tray;
  FakeWindowManager window;
  ShellRegistry registry;
};

}  // namespace kalo::app::testing
