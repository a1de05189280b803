// The connect button's painters, per frame: the rim on its 360 × 360
// canvas at heat 0, 0.5 and 1, and the lightning on the 264 × 264 button
// with all six bolts lit, each at pixel ratio 1 and 2. A frame at 60 per
// second has 16.7 ms. BM_SolarRimLoop: the rim as the button draws it,
// from its kept layers, over one 6.4 s loop of 30 frames a second with the
// button's own values at rest, connecting and connected, each frame
// painted on a cleared canvas (as the painted item does) and laid on a
// window's back buffer (as the renderer does), remakes included.
#include "app/features/android_auto/home/ignition_arc.h"
#include "app/features/android_auto/home/solar_rim.h"
#include "app/features/android_auto/home/solar_rim_layers.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

QImage canvas(int side, double ratio) {
  QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  return image;
}

void BM_SolarRim(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0));
  const double heat = static_cast<double>(state.range(1)) / 100;
  QImage image = canvas(360, ratio);
  double phase = 0;
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    kalo::app::SolarRim{phase, 0.5, heat > 0 ? 1.0 : 0.0, heat, heat > 0 ? 0.9 : 1.0, {}}.paint(painter,
                                                                                                QSizeF(360, 360));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    phase += 1.0 / 384;  // one 6.4 s loop at 60 frames per second
  }
}
BENCHMARK(BM_SolarRim)
    ->ArgNames({"ratio", "heat%"})
    ->ArgsProduct({{1, 2}, {0, 50, 100}})
    ->Unit(benchmark::kMillisecond);

// The rim's fields at `phase` of the loop for a resting blaze of `blaze`
// (0 at rest, 0.5 connecting, 1 connected), as the button computes them.
constexpr int kLoopFrames = 192;  // 6.4 s at 30 frames a second

kalo::app::SolarRim rimAt(double phase, double blaze) {
  constexpr double kPi = std::numbers::pi;
  const double s = std::sin(4 * kPi * phase);
  const double depth = 0.12 * (1 - std::abs(2 * blaze - 1));
  const double heat = blaze * (1 - depth * (1 - std::sin(14 * kPi * phase)));
  const double engagement = blaze > 0 ? 1 : 0;
  const double scale = (1 + 0.026 * s) * (1 - engagement) + 0.9 * engagement;
  return {phase, (s + 1) / 2, engagement, heat, scale, {}};
}

void BM_SolarRimLoop(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0));
  const double blaze = static_cast<double>(state.range(1)) / 100;
  QImage item = canvas(360, ratio);
  QImage backBuffer(QSize(460, 720) * ratio, QImage::Format_ARGB32_Premultiplied);
  backBuffer.fill(Qt::black);
  kalo::app::SolarRimLayers layers;
  int frame = 0;
  for (auto _ : state) {
    item.fill(Qt::transparent);
    {
      QPainter painter(&item);
      layers.paint(painter, QSizeF(360, 360), rimAt(static_cast<double>(frame % kLoopFrames) / kLoopFrames, blaze));
    }
    QPainter window(&backBuffer);
    window.drawImage(QPointF(50, 180), item);
    window.end();
    benchmark::DoNotOptimize(backBuffer.constBits());
    ++frame;
  }
  state.counters["remade/frame"] = static_cast<double>(layers.made()) / std::max(frame, 1);
}
// Two whole loops, so that the time per frame is the loop's average.
BENCHMARK(BM_SolarRimLoop)
    ->ArgNames({"ratio", "blaze%"})
    ->ArgsProduct({{1, 2}, {0, 50, 100}})
    ->Iterations(2 * kLoopFrames)
    ->Unit(benchmark::kMillisecond);

void BM_IgnitionArc(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0));
  QImage image = canvas(264, ratio);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    kalo::app::IgnitionArc{0.5}.paint(painter, QSizeF(264, 264));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_IgnitionArc)->ArgName("ratio")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
