#include "app/features/android_auto/home/solar_rim.h"

#include "app/core/theme/soft_blur.h"

#include <QConicalGradient>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace kalo::app {
namespace {

constexpr double kPi = std::numbers::pi;

struct SweepStop {
  double at;  // 0..1 of the turn
  QRgb color;
};

// A sweep gradient around the origin running clockwise on the screen from
// the +x axis, turned clockwise by `turn` radians, its alpha scaled by
// `opacity`. QConicalGradient runs counter-clockwise on the screen: its
// stops are the mirror image of these and its start the negated turn.
template <size_t N>
QConicalGradient sweepGradient(const std::array<SweepStop, N>& stops, double turn, double opacity) {
  QConicalGradient gradient(QPointF(0, 0), -turn * 180 / kPi);
  QGradientStops mirrored;
  mirrored.reserve(N);
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    QColor color = QColor::fromRgba(it->color);
    color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    mirrored.append({1 - it->at, color});
  }
  gradient.setStops(mirrored);
  return gradient;
}

// The rim's colours around the turn, from the +x axis clockwise.
const std::array<SweepStop, 7> kRimStops{{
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

struct Harmonic {
  double n, speed, amplitude, shift;
};
constexpr std::array<Harmonic, 4> kHarmonics{{
    {6, 1, 0.34, 0.0},
    {9, -2, 0.26, 1.7},
    {13, 3, 0.22, 4.1},
    {19, -4, 0.18, 2.6},
}};
constexpr int kShellSegments = 144;

QColor lerp(QColor x, QColor y, double t) {
  const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
  return QColor(mix(x.red(), y.red()), mix(x.green(), y.green()), mix(x.blue(), y.blue()), mix(x.alpha(), y.alpha()));
}

QColor atAlpha(QColor c, double alpha) {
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
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(0, 0), radius, radius);
}

// A stroked circle, blurred.
void blurredCircle(QPainter& p, double radius, const QPen& pen, double sigma) {
  const double outer = radius + pen.widthF() / 2;
  paintBlurred(p, QRectF(-outer, -outer, 2 * outer, 2 * outer), sigma,
               [&](QPainter& q) { strokeCircle(q, radius, pen); });
}

void blurredFill(QPainter& p, const QPolygonF& outline, const QBrush& brush, double sigma) {
  paintBlurred(p, outline.boundingRect(), sigma, [&](QPainter& q) {
    q.setPen(Qt::NoPen);
    q.setBrush(brush);
    q.drawPolygon(outline);
  });
}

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
  const bool sameTint =
      tint.isValid() == other.tint.isValid() && (!tint.isValid() || tint.rgba64() == other.tint.rgba64());
  return phase == other.phase && breath == other.breath && engagement == other.engagement && heat == other.heat &&
         scale == other.scale && sameTint;
}

void SolarRim::paint(QPainter& painter, const QSizeF& size) const {
  if (!(size.width() > 0) || !(size.height() > 0)) return;
  const double v = std::clamp(heat, 0.0, 1.0);
  const double e = engagement;
  const double b = breath;
  const double p = phase;
  const bool tinted = tint.isValid();

  const double R = 100 * scale + 1 + 3.5 * e;
  const double L = 4.8 * e + 1.5;
  const QColor white = QColor::fromRgba(kWhite);
  const QColor hot = tinted ? lerp(tint, white, 0.22) : white;
  const QColor deep = tinted ? tint : QColor::fromRgba(kDeep);

  std::array<SweepStop, kRimStops.size()> stops = kRimStops;
  if (tinted)
    for (SweepStop& s : stops) s.color = lerp(QColor::fromRgba(s.color), tint, 0.92).rgba();
  const double turn = 2 * kPi * p * e;
  // The rim gradient at an opacity.
  const auto rim = [&](double opacity) { return sweepGradient(stops, turn, opacity); };

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(size.width() / 2, size.height() / 2);

  if (v > 0) {
    blurredFill(painter, shell(R + 2, 30 * v + 8, p, 0), rim(0.78 * v), 5 * v + 4);
    blurredFill(painter, shell(R + 1, 15 * v + 5, p, 2.2),
                atAlpha(tinted ? hot : QColor::fromRgba(kInnerFlare), 0.62 * v), 3 * v + 3);

    const double B = R + 8 + 67 * v;
    QRadialGradient halo(QPointF(0, 0), B);
    halo.setColorAt((R - 8) / B, atAlpha(hot, 0));
    halo.setColorAt(R / B, atAlpha(hot, 0.78 * v));
    halo.setColorAt((R + 4 + 12 * v) / B, atAlpha(tinted ? tint : QColor::fromRgba(kHaloMiddle), 0.3 * v));
    halo.setColorAt((R + 5 + 38 * v) / B, atAlpha(deep, 0.08 * v));
    halo.setColorAt(1, atAlpha(deep, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(halo);
    painter.drawEllipse(QPointF(0, 0), B, B);

    blurredCircle(painter, R, ringPen(rim(0.92 * v), 18 * v + 10), 8 * v + 5);
  }

  const double glowOpacity = std::clamp(0.26 * b * (1 - v) + 0.38 + 0.25 * e, 0.0, 1.0);
  blurredCircle(painter, R, ringPen(rim(glowOpacity), 4 + L + 3 * b * (1 - v)), 4.5);

  if (v < 1) strokeCircle(painter, R + 5, ringPen(rim(0.45 * (1 - v)), 0.7));

  if (v > 0) {
    const std::array<SweepStop, 6> glints{{
        {0.02, atAlpha(white, 0).rgba()},
        {0.1, atAlpha(white, 0.95 * v).rgba()},
        {0.18, atAlpha(white, 0).rgba()},
        {0.52, atAlpha(white, 0).rgba()},
        {0.6, atAlpha(white, 0.8 * v).rgba()},
        {0.68, atAlpha(white, 0).rgba()},
    }};
    blurredCircle(painter, R, ringPen(sweepGradient(glints, -4 * kPi * p, 1), 3 + L), 2.5);
    strokeCircle(painter, R, ringPen(atAlpha(hot, 0.4 * v + 0.6), 2.2 * v + 1.4));
  }

  strokeCircle(painter, R, ringPen(rim(1 - v), L));

  if (e > 0) strokeCircle(painter, R + L / 2 + 1.8, ringPen(atAlpha(white, 0.75 * e), 0.85));

  painter.restore();
}

}  // namespace kalo::app
