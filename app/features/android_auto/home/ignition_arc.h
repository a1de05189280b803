#pragma once

// The ring of six lightning bolts around the connect button for the 780 ms
// after a connect press, alternating cyan and pink 60° apart and flaring in
// three waves. Painted in logical pixels around the centre of its canvas
// (the 264 × 264 button).

#include <QPainter>
#include <QPolygonF>
#include <QSizeF>

namespace kalo::app {

struct IgnitionArc {
  double spark = 0;  // the press animation, 0..1; nothing shows at 0 or 1

  // Paints nothing on a canvas without area; leaves the painter's state
  // as it found it.
  void paint(QPainter& painter, const QSizeF& size) const;

  // The first bolt and its fork, open polylines around the button's centre
  // just above and left of the emblem's top; built once and shared.
  static const QPolygonF& bolt();
  static const QPolygonF& fork();
};

}  // namespace kalo::app
