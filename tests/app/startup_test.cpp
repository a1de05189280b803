#include "app/core/async/completion.h"
#include "app/core/lifecycle.h"
#include "app/startup.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

// A tunnel whose start and stop end when the test says so.
class RecordingTunnel final : public ServiceTunnel {
 public:
  explicit RecordingTunnel(std::vector<std::string>& log) : log_(log) {}
  QCoro::Task<> ensureStarted() override {
    log_.push_back("tunnel start");
    co_await started;
    log_.push_back("tunnel up");
  }
  QCoro::Task<> resume() override {
    log_.push_back("tunnel resume");
    co_return;
  }
  QCoro::Task<> stop() override {
    log_.push_back("tunnel stop");
    co_await stopped;
    log_.push_back("tunnel stopped");
  }
  Completion started, stopped;

 private:
  std::vector<std::string>& log_;
};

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

StartupSteps recordingSteps(std::vector<std::string>& log, RecordingTunnel& tunnel, RecordingTray& tray) {
  StartupSteps steps;
  steps.registerLicences = [&] { log.push_back("licences"); };
  steps.loadLanguage = [&]() -> QCoro::Task<AppLang> {
    log.push_back("language");
    co_return AppLang::en;
  };
  steps.tunnel = &tunnel;
  steps.installLifecycle = [&] { log.push_back("lifecycle"); };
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
    // The tunnel is still coming up when the app runs; a failing tray does
    // not keep the app from starting.
    EXPECT_EQ(log, (std::vector<std::string>{"licences", "language", "tunnel start", "lifecycle", "tray", "app"}))
        << trayFails;
    tunnel.started.finish();
    EXPECT_EQ(log.back(), "tunnel up");
  }
}

TEST(Lifecycle, AnExitRequestWaitsForTheTunnelToStop) {
  std::vector<std::string> log;
  RecordingTunnel tunnel(log);
  bool exited = false;
  AppLifecycle lifecycle(tunnel, [&] {
    log.push_back("exit");
    exited = true;
  });
  lifecycle.exitRequested();
  lifecycle.exitRequested();  // a second request while the first waits adds nothing
  EXPECT_FALSE(exited);
  tunnel.stopped.finish();
  EXPECT_TRUE(exited);
  EXPECT_EQ(log, (std::vector<std::string>{"tunnel stop", "tunnel stopped", "exit"}));

  log.clear();
  lifecycle.resumed();
  EXPECT_EQ(log, std::vector<std::string>{"tunnel resume"});
}

TEST(Host, StartsTheAppAndEndsInOrderOnSigterm) {
  QTemporaryDir home;
  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_DATA_HOME", home.path());
  env.insert("XDG_RUNTIME_DIR", home.path());
  host.setProcessEnvironment(env);
  host.setProcessChannelMode(QProcess::MergedChannels);
  host.start(KALO_HOST_PATH, {});
  ASSERT_TRUE(host.waitForStarted(5000));
  EXPECT_FALSE(host.waitForFinished(1500)) << host.readAll().toStdString();  // running its window
  host.terminate();  // SIGTERM: an exit request
  ASSERT_TRUE(host.waitForFinished(5000));
  EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host.exitCode(), 0);
  const QString output = QString::fromUtf8(host.readAll());
  EXPECT_FALSE(output.contains("qrc:/")) << output.toStdString();  // no view failed to load
}

}  // namespace
}  // namespace kalo::app
