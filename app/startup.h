#pragma once

#include "app/core/api/service_tunnel.h"
#include "app/core/i18n/app_lang.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/qml_module.h"

#include <QCoroTask>
#include <QUrl>

#include <functional>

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

// The app's entry: watches SIGINT and SIGTERM as exit requests, binds the
// toolkit, starts the app and runs the event loop, showing `rootView` (the
// module's "Main" view unless a test host gives another) with the app root
// as its property "app". A start that fails, or a root view that cannot be
// shown, ends the process with a message and exit code 1.
int runMain(int argc, char** argv, const QUrl& rootView = qmlViewUrl(QStringLiteral("Main")));

}  // namespace kalo::app
