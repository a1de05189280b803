#pragma once

#include "app/core/i18n/app_lang.h"
#include "app/features/common/standins.h"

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
  std::function<void()> runAutoApp;  // throws when the root view cannot be shown
};

// Brings the app up in order: licences, language (awaited), the fallback
// tunnel (taken, then started and not awaited), lifecycle hooks on that
// tunnel, tray (awaited; its failure never stops the start), the root view.
QCoro::Task<> startApp(StartupSteps steps);

// The root view the host shows.
inline const char kMainView[] = "qrc:/kalo/qml/Main.qml";

// The app's entry: binds the toolkit, starts the app and runs the event
// loop. A start that fails, or a root view that cannot be shown, ends the
// process with a message and exit code 1.
int runMain(int argc, char** argv, const QUrl& rootView = QUrl(QString::fromLatin1(kMainView)));

}  // namespace kalo::app
