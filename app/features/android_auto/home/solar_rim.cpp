/*
 * Paints the whole rim afresh from one set of values, without keeping anything between frames.
 * `paint` turns the values into a `rim::Frame`, then lays the parts over one another from the
 * widest glow to the sharp lines. SolarRimLayers repeats the same order and conditions from kept
 * images, so a change here has to be made there too.
 */
#include "app/features/android_auto/home/solar_rim.h"

#include "app/core/theme/soft_blur.h"
#include "app/features/android_auto/home/solar_rim_parts.h"

#include <array>
#include <cmath>
#include <numbers>

namespace kalo::app {
namespace {

constexpr double kPi = std::numbers::pi;

struct Harmonic {
  double n, speed, amplitude, shift;
};
// The amplitudes add up to 1, which keeps the radius within its range. Whole numbers of waves
// close the outline, and whole speeds make phase 1 look like phase 0, so the loop restarts without
// a jump.
constexpr std::array<Harmonic, 4> kHarmonics{{
    {6, 1, 0.34, 0.0},
    {9, -2, 0.26, 1.7},
    {13, 3, 0.22, 4.1},
    {19, -4, 0.18, 2.6},
}};
constexpr int kShellSegments = 144;

}  // namespace

QPolygonF SolarRim::shell(double base, double amplitude, double phase, double offset) {
  QPolygonF points;
  points.reserve(kShellSegments + 1);
  for (int i = 0; i <= kShellSegments; ++i) {
    const double theta = i * 2 * kPi / kShellSegments;
    double w = 0;
    for (const Harmonic& h : kHarmonics)
      w += h.amplitude * (0.5 + 0.5 * std::sin(h.n * theta + 2 * kPi * h.speed * phase + h.shift + offset));
    const double r = base + amplitude * w;
    points.append(QPointF(r * std::cos(theta), r * std::sin(theta)));
  }
  points.back() = points.front();  // closed exactly, whatever the rounding of the last angle
  return points;
}

bool SolarRim::operator==(const SolarRim& other) const {
  // Invalid tints count as equal whatever they hold, and valid ones are compared by colour value,
  // not by the colour model they are stored in.
  const bool sameTint =
      tint.isValid() == other.tint.isValid() && (!tint.isValid() || tint.rgba64() == other.tint.rgba64());
  return phase == other.phase && breath == other.breath && engagement == other.engagement && heat == other.heat &&
         scale == other.scale && sameTint;
}

void SolarRim::paint(QPainter& painter, const QSizeF& size) const {
  // Written as a negation so that NaN is turned away too.
  if (!(size.width() > 0) || !(size.height() > 0)) return;
  const rim::Frame f(*this);
  const auto blurred = [&painter](const rim::BlurredPart& part) {
    paintBlurred(painter, part.bounds, part.sigma, part.draw);
  };

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(size.width() / 2, size.height() / 2);
  if (f.v > 0) {
    blurred(rim::outerFlare(f, f.rimTurn));
    blurred(rim::innerFlare(f));
    rim::paintHalo(painter, f);
    blurred(rim::hotRim(f, f.rimTurn));
  }
  blurred(rim::glowRing(f, f.rimTurn, f.glowOpacity));
  if (f.v < 1) rim::strokeHairline(painter, f, f.rimTurn);
  if (f.v > 0) {
    blurred(rim::glints(f, f.glintTurn, f.v));
    rim::strokeHotLine(painter, f);
  }
  rim::strokeCore(painter, f, f.rimTurn);
  if (f.e > 0) rim::strokeInnerLine(painter, f);
  painter.restore();
}

}  // namespace kalo::app
