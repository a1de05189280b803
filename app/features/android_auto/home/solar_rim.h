#pragma once

// The connect button's rim: a multicoloured ring that turns while engaged
// and grows a flickering corona and halo as the connection heats up,
// tinted yellow to red during a hold. Painted in logical pixels around the
// centre of its canvas (360 × 360 around the 264 px button).

#include <QColor>
#include <QPainter>
#include <QPolygonF>
#include <QSizeF>

namespace kalo::app {

struct SolarRim {
  double phase = 0;       // place in the 6.4 s loop, 0..1; 0 while motion is paused
  double breath = 0;      // 0..1
  double engagement = 0;  // 0..1
  double heat = 0;        // painted clamped to 0..1
  double scale = 1;       // the emblem's scale: 1 at rest, 0.9 engaged
  QColor tint;            // the hold colour; invalid for none

  // Paints nothing on a canvas without area; leaves the painter's state
  // as it found it.
  void paint(QPainter& painter, const QSizeF& size) const;

  // The closed wobbling outline of the flares: 145 points (the last
  // repeating the first) at radii from `base` to `base + amplitude`, four
  // harmonics drifting with `phase`, `offset` shifting them all.
  static QPolygonF shell(double base, double amplitude, double phase, double offset);

  bool operator==(const SolarRim& other) const;
};

}  // namespace kalo::app
