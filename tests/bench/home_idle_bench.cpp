// The app's CPU share on the home screen at rest, with the VPN off and on:
// the running app offscreen with the software renderer, signed in against
// the stand-in service, connected over the fake broker; over N seconds of
// each (default 60). Beside it the floor: a bare window of the app's size
// on the same renderer whose 360 px ring only turns and breathes by
// transform, at the app's pace; every figure is also given over the
// floor's. Run by scripts/bench-home-idle.sh.
//   bench_home_idle [seconds]
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include "app/core/motion/paced_frames.h"
#include "app/core/theme/theme.h"
#include "tests/bench/floor_ring.h"

#include <QQuickWindow>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <vector>

namespace kalo::app {
namespace {

double seconds = 60;

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Figures {
  const char* name;
  double share;
  double framesPerSecond;
};
std::vector<Figures> measured;

// The share of one core the process used over `seconds` of its event loop,
// and the frames the window drew meanwhile.
void measure(QQuickWindow& window, const char* name) {
  int frames = 0;
  const QMetaObject::Connection counting =
      QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  const double before = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
  QObject::disconnect(counting);
  const double share = (cpuSeconds() - before) / elapsed;
  std::printf("%-16s CPU %5.2f %% of one core, %6.2f frames/s over %.0f s\n", name, share * 100, frames / elapsed,
              elapsed);
  std::fflush(stdout);
  measured.push_back({name, share, frames / elapsed});
}

// The floor, on a window of the app's size, stepped by the app's own pace.
void measureFloor(QSize size) {
  QQuickWindow window;
  window.setColor(QColor::fromRgba(Theme::backgroundRgb));
  window.resize(size);
  FloorRing ring;
  ring.setSize(QSizeF(360, 360));
  ring.setPosition(QPointF((size.width() - 360) / 2.0, (size.height() - 360) / 2.0));
  ring.setParentItem(window.contentItem());
  PacedFrames pace;
  pace.setParentItem(window.contentItem());
  QObject::connect(&pace, &PacedFrames::triggered, &ring, [&ring](double ms) { ring.step(ms); });
  pace.setRunning(true);
  window.show();
  QElapsedTimer warm;
  warm.start();
  while (warm.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  measure(window, "floor window");
}

using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;
using Json = nlohmann::json;

TEST_F(HomeScreen, AtRest) {
  ReducedMotion::instance().set(false);  // the button breathes as users see it
  script_ = connectedScript();
  std::unique_ptr<RunningApp> running = startApp();
  RunningApp& app = *running;
  ASSERT_TRUE(app.window());
  signIn(app);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitLong([&] { return shownText(app, "homeTerm").startsWith("Subscription: "); }));
  measure(*app.window(), "home, VPN off");
  app.click("connectButton");
  ASSERT_TRUE(waitLong([&] { return status(app) == "VPN is on"; })) << status(app).toStdString();
  measure(*app.window(), "home, VPN on");
  app.click("connectButton");
  ASSERT_TRUE(waitLong([&] { return status(app) == "VPN is off"; }));
  const QSize size = app.window()->size();
  running.reset();
  measureFloor(size);
  const Figures floor = measured.back();
  for (const Figures& f : measured)
    if (&f != &measured.back())
      std::printf("%-16s %.2f x the floor's CPU\n", f.name, floor.share > 0 ? f.share / floor.share : 0.0);
}

}  // namespace
}  // namespace kalo::app

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  QTemporaryDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) kalo::app::seconds = std::atof(argv[1]);
  QApplication application(argc, argv);
  kalo::app::setLinkLauncher([](QUrl) -> QCoro::Task<bool> { co_return false; });
  return RUN_ALL_TESTS();
}
