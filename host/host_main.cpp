#include "host/host_main.h"

#include "app/core/lifecycle.h"
#include "host/command_line.h"
#include "host/host_window.h"
#include "host/single_instance.h"
#include "platform/interrupts.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QQuickStyle>

#include <cstdio>

namespace kalo::host {

namespace {

// The name the lock file records for its holder: the running program's
// file name, by which a later copy tells a live holder from a process that
// took its id after it died.
QString programName(const char* argv0) {
  const QFileInfo self(QStringLiteral("/proc/self/exe"));
  const QString target = self.symLinkTarget();
  return target.isEmpty() ? QFileInfo(QString::fromLocal8Bit(argv0)).fileName() : QFileInfo(target).fileName();
}

}  // namespace

int hostMain(int argc, char** argv, const HostOptions& options) {
  QCoreApplication::setApplicationName(programName(argc > 0 ? argv[0] : "kalozuna"));
  SingleInstance instance(SingleInstance::runtimeFolder());
  switch (instance.acquire()) {
    case SingleInstance::Outcome::failed:
      std::fprintf(stderr, "kalozuna: %s\n", qUtf8Printable(instance.error()));
      return 1;
    case SingleInstance::Outcome::second: {
      QCoreApplication core(argc, argv);  // no display: the first copy shows its window
      instance.askFirstToShow();          // nobody listening is no failure
      return 0;
    }
    case SingleInstance::Outcome::first: break;
  }

  app::ExitRequests exits([] { QCoreApplication::exit(0); });
  // SIGINT and SIGTERM become exit requests on the event loop. The watch
  // blocks them only in threads started after it, and the toolkit starts
  // threads of its own, which they would otherwise kill: it comes first.
  // A request posted before the event loop runs is handled once it does.
  platform::InterruptWatch interrupts([&exits] {
    QMetaObject::invokeMethod(
        &exits, [&exits] { exits.request(); }, Qt::QueuedConnection);
  });
  QApplication application(argc, argv);  // binds the toolkit
  application.setQuitOnLastWindowClosed(false);
  // The name the desktop shows for the app: its task list, its tray.
  QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kWindowTitle));
  application.setWindowIcon(QIcon(QStringLiteral(":/assets/images/tray.ico")));
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  // Listening as soon as the toolkit is bound; requests are served by the
  // event loop, by which time the window is there.
  std::unique_ptr<HostWindow> window;
  if (!instance.listen([&window] {
        if (window) window->showFromSecondCopy();
      })) {
    qWarning("A second start will not show this window: %s", qUtf8Printable(instance.error()));
  }
  window =
      std::make_unique<HostWindow>(EngineSettings{options.rootView, readCommandLineArguments(argc, argv), {}}, exits);
  QObject::connect(window.get(), &HostWindow::failed, &application, [](const QString& why) {
    std::fprintf(stderr, "The app could not start: %s\n", qUtf8Printable(why));
    QCoreApplication::exit(1);
  });
  if (!window->createNativeWindow(QString::fromLatin1(kWindowTitle), kWindowOrigin, kWindowSize)) return 1;
  window->setQuitWhenClosed(true);
  const int code = application.exec();
  window.reset();  // the route watch, the app and the engine go, then the window
  return code;
}

}  // namespace kalo::host
