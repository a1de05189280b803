#pragma once

#include "app/core/api/service_tunnel.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/lifecycle.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/common/auto_app.h"

#include <QCoroTask>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <functional>
#include <memory>

namespace kalo::app {

// The start-up steps after the toolkit is bound, each a seam for tests.
struct StartupSteps {
  std::function<void()> registerLicences;
  std::function<QCoro::Task<AppLang>()> loadLanguage;
  std::function<ServiceTunnel&()> tunnel;  // taken once the language is in
  std::function<void(ServiceTunnel&)> installLifecycle;
  DesktopTray* tray = nullptr;
  std::function<void()> runAutoApp;     // throws when the root view cannot be shown
  std::function<bool()> exitRequested;  // whether the app has been asked to exit
};

// Brings the app up in order: licences, language (awaited), the fallback
// tunnel (taken, then started and not awaited), lifecycle hooks on that
// tunnel, tray (awaited; its failure never stops the start), the root view.
// An exit requested while a step is awaited ends the start after that step:
// nothing further is built that the exit would have to wait for or take down.
QCoro::Task<> startApp(StartupSteps steps);

// Makes the root item from `url` in `engine` with `initial` properties;
// throws, with the engine's errors, when it yields no item.
QQuickItem* makeRootItem(QQmlEngine& engine, const QUrl& url, const QVariantMap& initial);

// The app inside a host's window: the start-up, run on the window's
// engine, and the end. The root view (the module's "Main" item unless a
// test host gives another) is made with the app root as its property
// "app" and put into the window; `rootViewIn` runs once it is there, so the
// host shows the window then. A start that fails, or a root view that
// cannot be made, goes to `failed` with why.
class AppRun {
 public:
  struct Hooks {
    std::function<void()> rootViewIn;
    std::function<void(const QString& why)> failed;
    // For tests: providers overridden before the app root reads any.
    std::function<void(ProviderContainer&)> customise;
  };
  AppRun(QQmlEngine& engine, QQuickWindow& window, ExitRequests& exits, QUrl rootView, Hooks hooks);
  ~AppRun();
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  // Starts the app on the event loop.
  void start();
  // The first half of the end: work in flight ends while every object it
  // may resume lives, then the views go. The engine goes after this, the
  // objects the views showed with the run.
  void endViews();

 private:
  void runAutoApp();

  QQmlEngine& engine_;
  QQuickWindow& window_;
  ExitRequests& exits_;
  QUrl rootView_;
  Hooks hooks_;
  std::unique_ptr<AppLifecycle> lifecycle_;
  std::unique_ptr<ProviderContainer> providers_;
  std::unique_ptr<AutoApp> root_;
  QQuickItem* rootItem_ = nullptr;  // the window's content item owns it
  bool ended_ = false;
};

}  // namespace kalo::app
