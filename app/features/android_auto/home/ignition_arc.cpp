/*
 * Paints a ring of lightning bolts from one pair of polylines by turning the painter 60° after
 * each pass. spark is the shared time; each bolt takes its own delayed progress from it, and half
 * a sine wave turns that into brightness. A lit bolt is layered: a wide blurred glow, a coloured
 * line, then a thin white core.
 */
#include "app/features/android_auto/home/ignition_arc.h"

#include "app/core/theme/soft_blur.h"

#include <QColor>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalo::app {
namespace {

constexpr QRgb kCyan = 0xFF46E7FF;  // even bolts
constexpr QRgb kPink = 0xFFDE75FF;  // odd bolts
constexpr int kBolts = 6;
// The last wave starts at 2 * 0.027 = 0.054 and ends at 0.054 + 0.93 = 0.984, so the ring is dark
// again before spark reaches 1.
constexpr double kWaveDelay = 0.027;
constexpr double kFlare = 0.93;  // the share of the animation one bolt's flare takes

QColor atAlpha(QRgb rgb, double alpha) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

}  // namespace

const QPolygonF& IgnitionArc::bolt() {
  static const QPolygonF points{{-53, -76}, {-39, -88}, {-41, -82}, {-24, -98}, {-25, -90},
                                {-5, -108}, {-10, -96}, {12, -103}, {7, -97},   {27, -101}};
  return points;
}

const QPolygonF& IgnitionArc::fork() {
  static const QPolygonF points{{-24, -98}, {-19, -105}, {-17, -101}, {-7, -110}};
  return points;
}

void IgnitionArc::paint(QPainter& painter, const QSizeF& size) const {
  // Negated comparisons, so that a NaN size is turned away too.
  if (!(size.width() > 0) || !(size.height() > 0)) return;
  const double t = spark;
  if (!(t > 0 && t < 1)) return;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(size.width() / 2, size.height() / 2);
  painter.setBrush(Qt::NoBrush);
  QPen pen;
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  const auto stroke = [&pen](QPainter& p, const QColor& color, double width) {
    pen.setColor(color);
    pen.setWidthF(width);
    p.setPen(pen);
  };
  // The margin of 3 is half the glow's pen width of 6.
  const QRectF glowBounds = bolt().boundingRect().united(fork().boundingRect()).adjusted(-3, -3, 3, 3);

  for (int i = 0; i < kBolts; ++i) {
    // Bolts i and i + 3 stand opposite each other and share a delay, one cyan and one pink.
    const double delay = kWaveDelay * (i % 3);
    const double u = std::clamp((t - delay) / kFlare, 0.0, 1.0);
    const double a = u > 0 && u < 1 ? std::sin(std::numbers::pi * u) : 0.0;  // sin(pi) is not quite 0
    if (a > 0) {
      const QRgb color = i % 2 == 1 ? kPink : kCyan;
      paintBlurred(painter, glowBounds, 2.4, [&](QPainter& q) {
        q.setBrush(Qt::NoBrush);
        stroke(q, atAlpha(color, 0.76 * a), 6);
        q.drawPolyline(bolt());
        q.drawPolyline(fork());
      });
      stroke(painter, atAlpha(color, a), 2.9);
      painter.drawPolyline(bolt());
      stroke(painter, atAlpha(0xFFFFFFFF, a), 1.2);
      painter.drawPolyline(bolt());
      painter.drawPolyline(fork());
    }
    // Outside the if, so that a dark bolt still takes up its place in the ring.
    painter.rotate(60);  // clockwise on the screen, y growing downward
  }
  painter.restore();
}

}  // namespace kalo::app
