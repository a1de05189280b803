#include "app/startup.h"

#include "app/core/async/completion.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/recording_tunnel.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

#include <sys/types.h>
#include <csignal>

namespace kalo::app {
namespace {

using testing::RecordingTunnel;

class RecordingTray final : public DesktopTray {
 public:
  RecordingTray(std::vector<std::string>& log, bool fails) : log_(log), fails_(fails) {}
  QCoro::Task<> initialize() override {
    log_.push_back("tray");
    if (fails_) throw std::runtime_error("no tray");
    co_return;
  }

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
struct HostRun {
  explicit HostRun(const QString& program, const QStringList& arguments = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.path());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
  }
  QString output() { return QString::fromUtf8(process.readAll()); }
  QTemporaryDir home;
  QProcess process;
};

TEST(Host, StartsTheAppAndEndsInOrderOnSigtermOrSigint) {
  for (int signal : {SIGTERM, SIGINT}) {
    HostRun host(KALO_HOST_PATH);
    ASSERT_TRUE(host.process.waitForStarted(5000));
    EXPECT_FALSE(host.process.waitForFinished(1500)) << host.output().toStdString();  // running its window
    ::kill(static_cast<pid_t>(host.process.processId()), signal);                     // an exit request
    ASSERT_TRUE(host.process.waitForFinished(5000));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << signal;
    EXPECT_EQ(host.process.exitCode(), 0) << signal;
    const QString output = host.output();
    EXPECT_FALSE(output.contains("qrc:/")) << output.toStdString();  // no view failed to load
  }
}

TEST(Host, ARootViewThatFailsToLoadEndsTheAppWithAMessageAndExitCodeOne) {
  QTemporaryDir views;
  struct Case {
    const char* name;
    QByteArray qml;  // empty: no such file
  };
  for (const Case& c : std::vector<Case>{{"broken.qml", "import QtQuick\nItem { width: }\n"},
                                         {"unknown-type.qml", "import QtQuick\nNoSuchWindow {}\n"},
                                         {"not-a-window.qml", "import QtQuick\nItem {}\n"},
                                         {"missing.qml", {}}}) {
    const QString path = views.filePath(c.name);
    if (!c.qml.isEmpty()) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.qml);
    }
    HostRun host(KALO_ROOT_VIEW_HOST_PATH, {path});
    ASSERT_TRUE(host.process.waitForFinished(10000)) << c.name << ": still running without a window";
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << c.name;
    EXPECT_EQ(host.process.exitCode(), 1) << c.name;
    const QString output = host.output();
    EXPECT_TRUE(output.contains("The app could not start: the window's view")) << output.toStdString();
  }
}

}  // namespace
}  // namespace kalo::app
