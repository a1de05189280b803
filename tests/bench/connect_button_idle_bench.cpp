// The CPU share of a window showing the connect button, per status, over a
// few seconds of its event loop offscreen with the software renderer: with
// no status nothing moves and the window sleeps; with one the emblem
// breathes and the rim turns, so it paints every frame.
//   bench_connect_button_idle [seconds per status, default 3]
//   bench_connect_button_idle --grab DIR   (pictures of the button off,
//     connecting and on, at the display's scale, as off.png, connecting.png
//     and on.png)
#include "app/core/theme/theme.h"
#include "app/features/android_auto/home/neon_connect_button_model.h"
#include "app/qml_module.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

namespace {

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The share of one core the process used while `window` showed a button
// with `status` for `seconds`, and the frames it drew. With `picture`, a
// picture of the window once settled is saved there instead.
std::pair<double, int> measure(std::optional<kalo::app::AutoStatus> status, double seconds,
                               const QString& picture = {}) {
  using kalo::app::NeonConnectButtonModel;
  NeonConnectButtonModel model(status, true, NeonConnectButtonModel::appSources());
  QQmlEngine engine;
  QQuickWindow window;
  window.setColor(QColor::fromRgba(kalo::app::Theme::backgroundRgb));
  window.resize(360, 360);
  QQmlComponent component(&engine, kalo::app::qmlViewUrl(QStringLiteral("NeonConnectButton")));
  std::unique_ptr<QObject> button(
      component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)}}));
  auto* item = qobject_cast<QQuickItem*>(button.get());
  if (item == nullptr) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    std::exit(1);
  }
  item->setParentItem(window.contentItem());
  item->setPosition(QPointF(48, 48));
  int frames = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  window.show();
  // Past the first frames and the settling of the first values.
  QElapsedTimer warm;
  warm.start();
  while (warm.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (!picture.isEmpty()) {
    if (!window.grabWindow().save(picture)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(picture));
      std::exit(1);
    }
    return {0.0, 0};
  }
  frames = 0;
  const double cpuBefore = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double share = (cpuSeconds() - cpuBefore) / (static_cast<double>(wall.nsecsElapsed()) / 1e9);
  return {share, frames};
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  if (argc == 3 && std::strcmp(argv[1], "--grab") == 0) {
    const QString folder = QString::fromLocal8Bit(argv[2]);
    measure(kalo::app::AutoStatus::disconnected, 0, folder + QStringLiteral("/off.png"));
    measure(kalo::app::AutoStatus::connecting, 0, folder + QStringLiteral("/connecting.png"));
    measure(kalo::app::AutoStatus::connected, 0, folder + QStringLiteral("/on.png"));
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  struct Row {
    const char* name;
    std::optional<kalo::app::AutoStatus> status;
  };
  for (const Row& row : {Row{"absent (nothing moves)", std::nullopt},
                         Row{"disconnected (breathing)", kalo::app::AutoStatus::disconnected},
                         Row{"connected (blazing)", kalo::app::AutoStatus::connected}}) {
    const auto [share, frames] = measure(row.status, seconds);
    std::printf("%-26s CPU %5.1f %% of one core, %5.1f frames/s\n", row.name, share * 100, frames / seconds);
  }
  return 0;
}
