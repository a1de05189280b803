#include "app/startup.h"

#include "app/core/async/completion.h"
#include "app/core/lifecycle.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/recording_tunnel.h"
#include "tests/support/virtual_display.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <sys/types.h>
#include <xcb/xcb.h>
#include <csignal>

namespace kalo::app {
namespace {

using testing::RecordingTunnel;
using testing_support::VirtualDisplay;

class RecordingTray final : public DesktopTray {
 public:
  RecordingTray(std::vector<std::string>& log, bool fails) : log_(log), fails_(fails) {}
  QCoro::Task<> initialize() override {
    log_.push_back("tray");
    if (wait != nullptr) co_await *wait;
    if (fails_) throw std::runtime_error("no tray");
  }
  Completion* wait = nullptr;  // none: ready at once

 private:
  std::vector<std::string>& log_;
  bool fails_;
};

StartupSteps recordingSteps(std::vector<std::string>& log, ServiceTunnel& tunnel, RecordingTray& tray) {
  StartupSteps steps;
  steps.registerLicences = [&] { log.push_back("licences"); };
  steps.loadLanguage = [&]() -> QCoro::Task<AppLang> {
    log.push_back("language");
    co_return AppLang::en;
  };
  steps.tunnel = [&]() -> ServiceTunnel& {
    log.push_back("tunnel instance");
    return tunnel;
  };
  steps.installLifecycle = [&](ServiceTunnel& on) {
    log.push_back(&on == &tunnel ? "lifecycle" : "lifecycle elsewhere");
  };
  steps.tray = &tray;
  steps.runAutoApp = [&] { log.push_back("app"); };
  steps.exitRequested = [] { return false; };
  return steps;
}

TEST(Startup, RunsItsStepsInOrderWithoutWaitingForTheTunnel) {
  for (bool trayFails : {false, true}) {
    std::vector<std::string> log;
    RecordingTunnel tunnel(log);
    RecordingTray tray(log, trayFails);
    QCoro::waitFor(startApp(recordingSteps(log, tunnel, tray)));
    // The tunnel is taken once the language is in and is still coming up
    // when the app runs; a failing tray does not keep the app from starting.
    EXPECT_EQ(log, (std::vector<std::string>{"licences", "language", "tunnel instance", "tunnel start", "lifecycle",
                                             "tray", "app"}))
        << trayFails;
    tunnel.started.finish();
    EXPECT_EQ(log.back(), "tunnel up");
  }
}

// Where exit requests come during the start, with the app's own exit
// requests and lifecycle on a recording tunnel: the start builds nothing
// after one, and the exit waits for the tunnel's stop alone.
TEST(Startup, AnExitRequestedWhileTheStartWaitsEndsTheStartThere) {
  enum Event { Exit, LanguageIn, TrayReady, TunnelStopped };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> log;
  };
  const std::vector<std::string> upToTray{"licences",     "language",  "tunnel instance",
                                          "tunnel start", "lifecycle", "tray"};
  auto then = [&upToTray](std::vector<std::string> rest) {
    std::vector<std::string> log = upToTray;
    log.insert(log.end(), rest.begin(), rest.end());
    return log;
  };
  const std::vector<Case> cases{
      // No tunnel runs yet: nothing holds the exit.
      {"before the tray, while the language loads",
       {Exit, Exit, LanguageIn, TunnelStopped},
       {"licences", "language", "exit"}},
      {"before the root view, the tunnel stopping first",
       {LanguageIn, Exit, TunnelStopped, TrayReady},
       then({"tunnel stop", "tunnel stopped", "exit"})},
      {"before the root view, the tray ready first",
       {LanguageIn, Exit, TrayReady, TunnelStopped},
       then({"tunnel stop", "tunnel stopped", "exit"})},
      {"before the root view, asked twice",
       {LanguageIn, Exit, Exit, TrayReady, TunnelStopped},
       then({"tunnel stop", "exit", "tunnel stopped"})},
      {"after the start",
       {LanguageIn, TrayReady, Exit, TunnelStopped},
       then({"app", "tunnel stop", "tunnel stopped", "exit"})},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    RecordingTunnel tunnel(log);
    RecordingTray tray(log, false);
    Completion language, trayReady;
    tray.wait = &trayReady;
    ExitRequests exits([&log] { log.push_back("exit"); });
    std::unique_ptr<AppLifecycle> lifecycle;
    StartupSteps steps = recordingSteps(log, tunnel, tray);
    steps.loadLanguage = [&]() -> QCoro::Task<AppLang> {
      log.push_back("language");
      co_await language;
      co_return AppLang::en;
    };
    steps.installLifecycle = [&](ServiceTunnel& on) {
      log.push_back("lifecycle");
      lifecycle = std::make_unique<AppLifecycle>(on, [&log] { log.push_back("exit"); });
      exits.handTo(*lifecycle);
    };
    steps.exitRequested = [&exits] { return exits.requested(); };
    QCoro::Task<> start = startApp(std::move(steps));
    for (Event event : c.events) {
      switch (event) {
        case Exit: exits.request(); break;
        case LanguageIn: language.finish(); break;
        case TrayReady: trayReady.finish(); break;
        case TunnelStopped: tunnel.stopped.finish(); break;
      }
    }
    EXPECT_TRUE(start.isReady()) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    tunnel.started.finish();
  }
}

// A tunnel whose start fails, at once or later, with any kind of exception.
class FailingTunnel final : public ServiceTunnel {
 public:
  explicit FailingTunnel(int kind) : kind_(kind) {}
  QCoro::Task<> ensureStarted() override {
    if (kind_ == 0) throw std::runtime_error("no core");
    if (kind_ == 1) throw 42;
    co_await later;
    throw std::string("gone");
  }
  Completion later;

 private:
  int kind_;
};

TEST(Startup, AFailingTunnelStartIsLoggedAndTheStartGoesOn) {
  for (int kind : {0, 1, 2}) {
    testing::LogCapture capture;
    std::vector<std::string> log;
    FailingTunnel tunnel(kind);
    RecordingTray tray(log, false);
    QCoro::waitFor(startApp(recordingSteps(log, tunnel, tray)));
    EXPECT_EQ(log.back(), "app") << kind;
    tunnel.later.finish();
    EXPECT_EQ(capture.count("The fallback tunnel's start failed"), 1) << kind;
  }
}

// Runs `program` with `arguments` on the offscreen platform in a private home.
// With `display`, on that X display instead.
struct HostRun {
  explicit HostRun(const QString& program, const QStringList& arguments = {}, const QString& display = {},
                   const QList<QPair<QString, QString>>& settings = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : settings) env.insert(name, value);
    env.insert("QT_QPA_PLATFORM", display.isEmpty() ? "offscreen" : "xcb");
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    env.insert("XDG_DATA_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.path());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
  }
  QString output() { return QString::fromUtf8(process.readAll()); }
  // Sends `signal` to the host while it runs. A host that has already ended
  // has no process id, and a signal to id 0 would reach the test's whole
  // process group, the test runner with it.
  void signal(int number) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(static_cast<pid_t>(pid), number);
  }
  QTemporaryDir home;
  QProcess process;
};

TEST(Host, StartsTheAppAndEndsInOrderOnSigtermOrSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    HostRun host(KALO_HOST_PATH);
    ASSERT_TRUE(host.process.waitForStarted(5000));
    // Listening for a second start: the signals are watched by then.
    const QString socket = QDir(host.home.path()).filePath(QStringLiteral("KALOZunaAutoUI.socket"));
    for (QDeadlineTimer up(20000); !QFile::exists(socket) && !up.hasExpired() && !host.process.waitForFinished(50);) {
    }
    ASSERT_TRUE(QFile::exists(socket)) << host.output().toStdString();
    ASSERT_EQ(host.process.state(), QProcess::Running) << host.output().toStdString();
    host.signal(signal);  // an exit request
    ASSERT_TRUE(host.process.waitForFinished(5000));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << signal;
    EXPECT_EQ(host.process.exitCode(), 0) << signal;
    const QString output = host.output();
    EXPECT_FALSE(output.contains("qrc:/")) << output.toStdString();  // no view failed to load
  }
}

// The threads of process `pid` that do not block `signal`, from their
// status files. The watch reads its signals while they are blocked; a
// thread that does not block one would die of it.
std::vector<std::string> threadsNotBlocking(qint64 pid, int signal) {
  std::vector<std::string> open;
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile status(tasks + "/" + task + "/status");
    if (!status.open(QIODevice::ReadOnly)) continue;  // the thread has ended
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (!line.startsWith("SigBlk:")) continue;
      const quint64 blocked = line.mid(7).trimmed().toULongLong(nullptr, 16);
      if ((blocked & (quint64{1} << (signal - 1))) == 0) open.push_back(task.toStdString());
    }
  }
  return open;
}

// A root view in `views` that is put into the window and says so.
QString writeShownView(const QTemporaryDir& views) {
  const QString view = views.filePath("shown.qml");
  QFile file(view);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(
      "import QtQuick\n"
      "Item { property var app; Component.onCompleted: console.log(\"view shown\") }\n");
  return view;
}

// On the X display the toolkit starts a thread of its own as its
// application object comes up, before any code of the app runs.
TEST(Host, SigtermReachesTheExitRequestThroughTheWatchFromEveryThread) {
  QTemporaryDir views;
  const QString view = writeShownView(views);
  for (bool onX : {false, true}) {
    std::optional<VirtualDisplay> display;
    if (onX) {
      display.emplace();
      ASSERT_FALSE(display->name.isEmpty()) << "Xvfb did not start";
    }
    HostRun host(KALO_ROOT_VIEW_HOST_PATH, {view}, onX ? display->name : QString());
    ASSERT_TRUE(host.process.waitForStarted(5000));
    QString output;
    while (!output.contains("view shown") && host.process.waitForReadyRead(10000)) output += host.output();
    ASSERT_TRUE(output.contains("view shown")) << onX << output.toStdString();
    // Shown: the lifecycle is in, and the toolkit and the view have their threads.
    const qint64 pid = host.process.processId();
    EXPECT_EQ(threadsNotBlocking(pid, SIGTERM), std::vector<std::string>{}) << onX;
    host.signal(SIGTERM);
    ASSERT_TRUE(host.process.waitForFinished(5000)) << onX;
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << onX;
    EXPECT_EQ(host.process.exitCode(), 0) << onX << host.output().toStdString();
  }
}

// The sizes of the icons the top-level windows of X display `display` offer
// the desktop (_NET_WM_ICON: width, height and pixels, size after size).
std::vector<int> windowIconSizes(const QString& display) {
  std::vector<int> sizes;
  xcb_connection_t* x = xcb_connect(display.toLatin1().constData(), nullptr);
  const QByteArray name = "_NET_WM_ICON";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(name.size()), name.constData()), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
  for (int i = 0; atom != nullptr && tree != nullptr && i < xcb_query_tree_children_length(tree); ++i) {
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(x, 0, xcb_query_tree_children(tree)[i], atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 20);
    xcb_get_property_reply_t* icon = xcb_get_property_reply(x, cookie, nullptr);
    if (icon == nullptr) continue;
    const auto* data = static_cast<const quint32*>(xcb_get_property_value(icon));
    const int count = xcb_get_property_value_length(icon) / 4;
    for (int at = 0; at + 2 <= count; at += 2 + int(data[at] * data[at + 1])) sizes.push_back(int(data[at]));
    free(icon);
  }
  free(tree);
  free(atom);
  xcb_disconnect(x);
  return sizes;
}

TEST(Host, TheWindowOffersTheDesktopTheAppIconInEachTraySize) {
  QTemporaryDir views;
  const QString view = writeShownView(views);
  VirtualDisplay display;
  ASSERT_FALSE(display.name.isEmpty()) << "Xvfb did not start";
  HostRun host(KALO_ROOT_VIEW_HOST_PATH, {view}, display.name);
  ASSERT_TRUE(host.process.waitForStarted(5000));
  // The icon comes with the window: wait until the window is there.
  std::vector<int> sizes;
  for (QDeadlineTimer shown(10000); sizes.empty() && !shown.hasExpired() && !host.process.waitForFinished(50);) {
    sizes = windowIconSizes(display.name);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256})) << host.output().toStdString();
  host.signal(SIGTERM);
  EXPECT_TRUE(host.process.waitForFinished(5000));
}

TEST(Host, ARootViewThatFailsToLoadEndsTheAppWithAMessageAndExitCodeOne) {
  QTemporaryDir views;
  struct Case {
    const char* name;
    QByteArray qml;  // empty: no such file
  };
  for (const Case& c : std::vector<Case>{{"broken.qml", "import QtQuick\nItem { width: }\n"},
                                         {"unknown-type.qml", "import QtQuick\nNoSuchWindow {}\n"},
                                         {"not-an-item.qml", "import QtQml\nQtObject {}\n"},
                                         {"missing.qml", {}}}) {
    const QString path = views.filePath(c.name);
    if (!c.qml.isEmpty()) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.qml);
    }
    // Qt's QML engine of this version keeps what it compiled for a root that
    // is no item past its own end; that is no leak of ours to report.
    QList<QPair<QString, QString>> settings;
    if (QByteArray(c.name) == "not-an-item.qml") {
      settings.append({"ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":detect_leaks=0"});
    }
    HostRun host(KALO_ROOT_VIEW_HOST_PATH, {path}, {}, settings);
    ASSERT_TRUE(host.process.waitForFinished(10000)) << c.name << ": still running without a window";
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << c.name;
    EXPECT_EQ(host.process.exitCode(), 1) << c.name;
    const QString output = host.output();
    EXPECT_TRUE(output.contains("The app could not start: the window's view")) << output.toStdString();
  }
}

}  // namespace
}  // namespace kalo::app
