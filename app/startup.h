#pragma once

#include "app/core/i18n/app_lang.h"
#include "app/features/common/standins.h"

#include <QCoroTask>

#include <functional>

namespace kalo::app {

// The start-up steps after the toolkit is bound, each a seam for tests.
struct StartupSteps {
  std::function<void()> registerLicences;
  std::function<QCoro::Task<AppLang>()> loadLanguage;
  ServiceTunnel* tunnel = nullptr;
  std::function<void()> installLifecycle;
  DesktopTray* tray = nullptr;
  std::function<void()> runAutoApp;
};

// Brings the app up in order: licences, language (awaited), the fallback
// tunnel (started, not awaited), lifecycle hooks, tray (awaited; its
// failure never stops the start), the root view.
QCoro::Task<> startApp(StartupSteps steps);

// The app's entry: binds the toolkit, starts the app and runs the event loop.
int runMain(int argc, char** argv);

}  // namespace kalo::app
