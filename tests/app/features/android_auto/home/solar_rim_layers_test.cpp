// The rim drawn from kept layers against the rim's own painter: one run of
// frames through one set of layers at pixel ratios 1 and 2, as the button
// moves from rest through a press, connecting, connected and two holds,
// each frame within the goldens' tolerance of the painter's picture.
#include "app/features/android_auto/home/solar_rim_layers.h"

#include "app/core/theme/theme.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kalo::app {
namespace {

constexpr int kTolerance = 6;  // the goldens' largest difference in a channel

QImage canvas(double ratio) {
  QImage image(QSize(360, 360) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(QColor::fromRgba(Theme::backgroundRgb));  // as the button shows it, on the page
  return image;
}

int largestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x)
      largest = std::max({largest, std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                          std::abs(qBlue(p[x]) - qBlue(q[x]))});
  }
  return largest;
}

struct Frame {
  const char* name;
  SolarRim rim;
};

// The emblem's scale at rest for a breath.
double restScale(double breath) { return 1 + 0.026 * (2 * breath - 1); }

const QColor kYellow = QColor::fromRgba(0xFFFFC23F);
const QColor kOrange = QColor::fromRgba(0xFFFF8A36);

// In order, through one set of layers: frames that keep some layers and
// remake others, and phases off any grid of fixed steps.
const Frame kFrames[] = {
    {"rest", {0.1, 0.2, 0, 0, restScale(0.2), {}}},
    {"rest, later phase", {0.37, 0.2, 0, 0, restScale(0.2), {}}},
    {"rest, breathing out", {0.37, 0.83, 0, 0, restScale(0.83), {}}},
    {"pressed, engaging", {0.5013, 0.5, 0.4, 0.25, 0.4 * 0.9 + 0.6 * restScale(0.5), {}}},
    {"connecting", {0.6107, 0.9, 1, 0.4711, 0.9, {}}},
    {"connecting, same heat", {0.61373, 0.1, 1, 0.4711, 0.9, {}}},
    {"connecting, flicker", {0.9031, 0.1, 1, 0.4403, 0.9, {}}},
    {"connected", {0.3, 0.5, 1, 1, 0.9, {}}},
    {"connected, turned", {0.81237, 0.7, 1, 1, 0.9, {}}},
    {"connected, loop's end", {0.99917, 0.2, 1, 1, 0.9, {}}},
    {"held", {0.2, 0.4, 1, 0.7, 0.9, kYellow}},
    {"held, another tint", {0.2, 0.4, 1, 0.7, 0.9, kOrange}},
    {"held at rest", {0.43, 0.6, 0, 0.5, restScale(0.6), kOrange}},
    {"let go at rest", {0.43, 0.6, 0, 0.5, restScale(0.6), {}}},
    {"connected, a quarter turn", {0.125, 0.6, 1, 1, 0.9, {}}},
    {"overheated", {0.57, 0.6, 1, 1.4, 0.9, {}}},
};

TEST(SolarRimLayers, DrawWhatThePainterDrawsFrameByFrame) {
  for (const double ratio : {1.0, 2.0}) {
    SolarRimLayers layers;
    for (const Frame& frame : kFrames) {
      SCOPED_TRACE(std::string(frame.name) + " at pixel ratio " + std::to_string(ratio));
      QImage want = canvas(ratio), got = canvas(ratio);
      {
        QPainter painter(&want);
        frame.rim.paint(painter, QSizeF(360, 360));
      }
      {
        QPainter painter(&got);
        layers.paint(painter, QSizeF(360, 360), frame.rim);
      }
      EXPECT_LE(largestDifference(want, got), kTolerance);
    }
  }
}

// What each frame makes anew: connected, only the drifting flares; at rest,
// only the glow ring, and only when the breath changed it.
TEST(SolarRimLayers, KeepWhatOnlyTurnsOrFades) {
  QImage image = canvas(1);
  QPainter painter(&image);
  SolarRimLayers layers;
  layers.paint(painter, QSizeF(360, 360), SolarRim{0.1, 0.5, 1, 1, 0.9, {}});
  const int first = layers.made();
  EXPECT_EQ(first, 7) << "flares, halo, hot rim, glow ring, glints, hot line, inner line";
  for (int i = 1; i <= 10; ++i) layers.paint(painter, QSizeF(360, 360), SolarRim{0.1 + i * 0.0026, 0.5, 1, 1, 0.9, {}});
  EXPECT_EQ(layers.made(), first + 10);

  layers.paint(painter, QSizeF(360, 360), SolarRim{0.2, 0.3, 0, 0, restScale(0.3), {}});
  const int atRest = layers.made();
  layers.paint(painter, QSizeF(360, 360), SolarRim{0.7, 0.3, 0, 0, restScale(0.3), {}});
  EXPECT_EQ(layers.made(), atRest) << "the phase alone changes nothing at rest";
  layers.paint(painter, QSizeF(360, 360), SolarRim{0.7, 0.31, 0, 0, restScale(0.31), {}});
  EXPECT_EQ(layers.made(), atRest + 1);
}

}  // namespace
}  // namespace kalo::app
