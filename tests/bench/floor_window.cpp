// The floor window on the current display, for scripts/bench-home-idle.sh
// --demo: a bare window of the app's size (460 × 720 unless told) with the
// app's page colour and a 360 px ring that only turns and breathes by
// transform, stepped by the app's own pace, on the platform's default
// renderer. It runs until it is interrupted.
//   bench_floor_window [width height]
//   bench_floor_window --grab FILE.png   (a picture of the whole screen)
#include "app/core/motion/paced_frames.h"
#include "app/core/theme/theme.h"
#include "tests/bench/floor_ring.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--grab") == 0) {
    const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]));
    return saved ? 0 : 1;
  }
  const QSize size = argc == 3 ? QSize(std::atoi(argv[1]), std::atoi(argv[2])) : QSize(460, 720);
  std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
  std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
  QQuickWindow window;
  window.setTitle(QStringLiteral("floor window"));
  window.setColor(QColor::fromRgba(kalo::app::Theme::backgroundRgb));
  window.resize(size);
  kalo::app::FloorRing ring;
  ring.setSize(QSizeF(360, 360));
  ring.setPosition(QPointF((size.width() - 360) / 2.0, (size.height() - 360) / 2.0));
  ring.setParentItem(window.contentItem());
  kalo::app::PacedFrames pace;
  pace.setParentItem(window.contentItem());
  QObject::connect(&pace, &kalo::app::PacedFrames::triggered, &ring, [&ring](double ms) { ring.step(ms); });
  pace.setRunning(true);
  window.show();
  return QGuiApplication::exec();
}
