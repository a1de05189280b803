#pragma once

// The connect button rim's parts, in painting order, and what each one is
// drawn with in one frame. `SolarRim::paint` draws them all; the layered
// drawing (`SolarRimLayers`) keeps the blurred ones between frames. Every
// part paints around the painter's origin, the centre of the rim.

#include "app/features/android_auto/home/solar_rim.h"

#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QRectF>

#include <array>
#include <functional>

namespace kalo::app::rim {

struct SweepStop {
  double at;  // 0..1 of the turn, clockwise from the +x axis
  QRgb color;
};

// One frame's values, derived from the painter's fields.
struct Frame {
  explicit Frame(const SolarRim& rim);

  double v;  // the heat, clamped to 0..1
  double e;  // engagement
  double b;  // breath
  double p;  // phase
  double R;  // the rim's radius
  double L;  // the core ring's width
  bool tinted;
  QColor tint, hot, deep;
  std::array<SweepStop, 7> stops;  // the rim gradient's colours, tinted
  double rimTurn;                  // the rim gradient's turn: 2π p e
  double glintTurn;                // the glints' turn: −4π p, backwards twice per loop
  double glowWidth;
  double glowOpacity;
};

// The rim gradient at an opacity, turned by `turn`.
QBrush rimGradient(const Frame& f, double turn, double opacity);

// What `draw` paints within `bounds`, to be blurred with `sigma`.
struct BlurredPart {
  QRectF bounds;
  double sigma;
  std::function<void(QPainter&)> draw;
};

// With heat: the outer flare (the rim gradient, turned by `turn`) and the
// inner flare, both drifting with the phase.
BlurredPart outerFlare(const Frame& f, double turn);
BlurredPart innerFlare(const Frame& f);
// With heat: the halo, a radial gradient, sharp. Its reach from the centre.
void paintHalo(QPainter& painter, const Frame& f);
double haloRadius(const Frame& f);
// With heat: the hot rim.
BlurredPart hotRim(const Frame& f, double turn);
// Always: the glow ring at `opacity`.
BlurredPart glowRing(const Frame& f, double turn, double opacity);
// Below full heat: the hairline, sharp.
void strokeHairline(QPainter& painter, const Frame& f, double turn);
// With heat: the glints (their gradient turned by `turn`, its alphas scaled
// by `strength`), then the hot line over them, sharp.
BlurredPart glints(const Frame& f, double turn, double strength);
void strokeHotLine(QPainter& painter, const Frame& f);
// Always: the core ring, sharp.
void strokeCore(QPainter& painter, const Frame& f, double turn);
// While engaged: the inner line, sharp.
void strokeInnerLine(QPainter& painter, const Frame& f);

}  // namespace kalo::app::rim
