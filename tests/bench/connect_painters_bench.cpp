// The connect button's painters, per frame: the rim on its 360 × 360
// canvas at heat 0, 0.5 and 1, and the lightning on the 264 × 264 button
// with all six bolts lit, each at pixel ratio 1 and 2. A frame at 60 per
// second has 16.7 ms.
#include "app/features/android_auto/home/ignition_arc.h"
#include "app/features/android_auto/home/solar_rim.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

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
