/*
 * Derives the rim's measures and colours for one frame and draws each of its parts from them.
 * `Frame` is computed first and only read afterwards; blurred parts are returned as bounds, blur
 * and a drawing function, while sharp ones are stroked at once. All are centred on the origin, so
 * the caller translates the painter beforehand. SolarRimLayers keeps images of these parts by key:
 * a part that starts to use another value of the frame needs it in its key as well, or a stale
 * image is drawn.
 */
#include "app/features/android_auto/home/solar_rim_parts.h"

#include <QConicalGradient>
#include <QRadialGradient>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalo::app::rim {
namespace {

constexpr double kPi = std::numbers::pi;

// QConicalGradient runs counter-clockwise on the screen: its stops are the
// mirror image of the sweep's. The turn is the brush's own rotation, not
// the gradient's start angle: the start angle is taken within 0..360
// degrees only, and rasters of one gradient turned by the brush agree, up
// to their resampling, with one raster turned afterwards.
template <size_t N>
QBrush sweepGradient(const std::array<SweepStop, N>& stops, double turn, double opacity) {
  QConicalGradient gradient(QPointF(0, 0), 0);
  QGradientStops mirrored;
  mirrored.reserve(N);
  // Walked backwards because mirroring reverses the order and the stops must ascend: 0.84 comes
  // out as 0.16 before 0.16 comes out as 0.84.
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    QColor color = QColor::fromRgba(it->color);
    color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    mirrored.append({1 - it->at, color});
  }
  gradient.setStops(mirrored);
  QBrush brush(gradient);
  if (turn != 0) brush.setTransform(QTransform().rotateRadians(turn));
  return brush;
}

// The rim's colours around the turn, from the +x axis clockwise.
constexpr std::array<SweepStop, 7> kRimStops{{
    {0.0, 0xFF9568FF},
    {0.16, 0xFFF174FF},
    {0.34, 0xFF905AFF},
    {0.53, 0xFF488AFF},
    {0.72, 0xFF35EAFF},
    {0.84, 0xFFE0FFFF},
    {1.0, 0xFF9568FF},
}};
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kDeep = 0xFF916DFF;        // the halo's outer edge without a tint
constexpr QRgb kInnerFlare = 0xFFF2F8FF;  // the inner flare without a tint
constexpr QRgb kHaloMiddle = 0xFFC9ECFF;  // the halo past the rim without a tint

QColor lerp(QColor x, QColor y, double t) {
  // Rounded per channel: red 149 taken 0.22 of the way to 255 gives 172.
  const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
  return QColor(mix(x.red(), y.red()), mix(x.green(), y.green()), mix(x.blue(), y.blue()), mix(x.alpha(), y.alpha()));
}

QColor atAlpha(QColor c, double alpha) {
  // Replaces the colour's alpha, where `sweepGradient` multiplies it.
  c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
  return c;
}

QPen ringPen(const QBrush& brush, double width) {
  QPen pen(brush, width);
  pen.setCapStyle(Qt::FlatCap);
  return pen;
}

void strokeCircle(QPainter& p, double radius, const QPen& pen) {
  p.setPen(pen);
  // Without this, the brush `paintHalo` leaves on the painter would fill the circle.
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(0, 0), radius, radius);
}

// A stroked circle, to be blurred.
BlurredPart blurredCircle(double radius, QPen pen, double sigma) {
  // Half the pen lies outside the radius: radius 94.5 with a pen of 28 reaches 108.5. The blur's
  // own spread is not included.
  const double outer = radius + pen.widthF() / 2;
  return {QRectF(-outer, -outer, 2 * outer, 2 * outer), sigma,
          [radius, pen](QPainter& q) { strokeCircle(q, radius, pen); }};
}

BlurredPart blurredFill(QPolygonF outline, QBrush brush, double sigma) {
  const QRectF bounds = outline.boundingRect();
  return {bounds, sigma, [outline = std::move(outline), brush = std::move(brush)](QPainter& q) {
            q.setPen(Qt::NoPen);
            q.setBrush(brush);
            q.drawPolygon(outline);
          }};
}

}  // namespace

// Only heat is clamped here. At rest (scale 1, engagement 0) R is 101 and L 1.5; engaged (0.9 and
// 1) they are 94.5 and 6.3. The rim makes one turn per loop at full engagement and the glints two
// the other way, so both meet their start at phase 1. Members initialise in the order they are
// declared, so `tinted`, `tint` and L must stay declared ahead of what is computed from them.
Frame::Frame(const SolarRim& rim)
    : v(std::clamp(rim.heat, 0.0, 1.0)),
      e(rim.engagement),
      b(rim.breath),
      p(rim.phase),
      R(100 * rim.scale + 1 + 3.5 * rim.engagement),
      L(4.8 * rim.engagement + 1.5),
      tinted(rim.tint.isValid()),
      tint(rim.tint),
      hot(tinted ? lerp(tint, QColor::fromRgba(kWhite), 0.22) : QColor::fromRgba(kWhite)),
      deep(tinted ? tint : QColor::fromRgba(kDeep)),
      stops(kRimStops),
      rimTurn(2 * kPi * p * e),
      glintTurn(-4 * kPi * p),
      glowWidth(4 + L + 3 * b * (1 - v)),
      glowOpacity(std::clamp(0.26 * b * (1 - v) + 0.38 + 0.25 * e, 0.0, 1.0)) {
  // The 8% left of each colour keeps the turning visible under a tint.
  if (tinted)
    for (SweepStop& s : stops) s.color = lerp(QColor::fromRgba(s.color), tint, 0.92).rgba();
}

QBrush rimGradient(const Frame& f, double turn, double opacity) { return sweepGradient(f.stops, turn, opacity); }

BlurredPart outerFlare(const Frame& f, double turn) {
  // At full heat the outline runs from R + 2 to R + 40, with a blur of 9.
  return blurredFill(SolarRim::shell(f.R + 2, 30 * f.v + 8, f.p, 0), rimGradient(f, turn, 0.78 * f.v), 5 * f.v + 4);
}

BlurredPart innerFlare(const Frame& f) {
  // The offset of 2.2 shifts the waves, so this outline does not simply repeat the outer one.
  return blurredFill(SolarRim::shell(f.R + 1, 15 * f.v + 5, f.p, 2.2),
                     atAlpha(f.tinted ? f.hot : QColor::fromRgba(kInnerFlare), 0.62 * f.v), 3 * f.v + 3);
}

double haloRadius(const Frame& f) { return f.R + 8 + 67 * f.v; }

void paintHalo(QPainter& painter, const Frame& f) {
  const double B = haloRadius(f);
  const double R = f.R, v = f.v;
  QRadialGradient halo(QPointF(0, 0), B);
  // The stops stay in ascending order for any heat from 0 to 1. At full heat with R 94.5, B is
  // 169.5 and they fall at about 0.51, 0.56, 0.65, 0.81 and 1. Inside the first the halo is clear,
  // which leaves the emblem uncovered.
  halo.setColorAt((R - 8) / B, atAlpha(f.hot, 0));
  halo.setColorAt(R / B, atAlpha(f.hot, 0.78 * v));
  halo.setColorAt((R + 4 + 12 * v) / B, atAlpha(f.tinted ? f.tint : QColor::fromRgba(kHaloMiddle), 0.3 * v));
  halo.setColorAt((R + 5 + 38 * v) / B, atAlpha(f.deep, 0.08 * v));
  halo.setColorAt(1, atAlpha(f.deep, 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(halo);
  painter.drawEllipse(QPointF(0, 0), B, B);
}

BlurredPart hotRim(const Frame& f, double turn) {
  return blurredCircle(f.R, ringPen(rimGradient(f, turn, 0.92 * f.v), 18 * f.v + 10), 8 * f.v + 5);
}

BlurredPart glowRing(const Frame& f, double turn, double opacity) {
  // The blur is fixed, so without a tint change only R and the width alter the shape;
  // SolarRimLayers passes opacity 1 and fades the kept image instead.
  return blurredCircle(f.R, ringPen(rimGradient(f, turn, opacity), f.glowWidth), 4.5);
}

void strokeHairline(QPainter& painter, const Frame& f, double turn) {
  strokeCircle(painter, f.R + 5, ringPen(rimGradient(f, turn, 0.45 * (1 - f.v)), 0.7));
}

BlurredPart glints(const Frame& f, double turn, double strength) {
  const QColor white = QColor::fromRgba(kWhite);
  // Two glints half a turn apart, the second weaker. Both outer stops are clear, so the rest of
  // the circle is too.
  const std::array<SweepStop, 6> stops{{
      {0.02, atAlpha(white, 0).rgba()},
      {0.1, atAlpha(white, 0.95 * strength).rgba()},
      {0.18, atAlpha(white, 0).rgba()},
      {0.52, atAlpha(white, 0).rgba()},
      {0.6, atAlpha(white, 0.8 * strength).rgba()},
      {0.68, atAlpha(white, 0).rgba()},
  }};
  return blurredCircle(f.R, ringPen(sweepGradient(stops, turn, 1), 3 + f.L), 2.5);
}

void strokeHotLine(QPainter& painter, const Frame& f) {
  // Grows with heat from 1.4 wide at 0.6 opacity to 3.6 wide and opaque, while `strokeCore` fades
  // out on the same radius.
  strokeCircle(painter, f.R, ringPen(atAlpha(f.hot, 0.4 * f.v + 0.6), 2.2 * f.v + 1.4));
}

void strokeCore(QPainter& painter, const Frame& f, double turn) {
  strokeCircle(painter, f.R, ringPen(rimGradient(f, turn, 1 - f.v), f.L));
}

void strokeInnerLine(QPainter& painter, const Frame& f) {
  // Lies outside the core stroke, 1.8 past its outer edge: engaged, at 94.5 + 3.15 + 1.8 = 99.45.
  strokeCircle(painter, f.R + f.L / 2 + 1.8, ringPen(atAlpha(QColor::fromRgba(kWhite), 0.75 * f.e), 0.85));
}

}  // namespace kalo::app::rim
