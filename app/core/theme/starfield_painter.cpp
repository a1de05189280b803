/*
 * Paints soft radial glows and then the stars over them. Both lists are computed afresh from the
 * size on each paint, the stars from a generator with a fixed seed, so nothing is kept between
 * calls. Positions and glow radii scale with the size, while star radii stay between 0.3 and 1.6
 * units.
 */
#include "app/core/theme/starfield_painter.h"

#include <QColor>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace kalo::app {

namespace {

constexpr QRgb kViolet = 0xFF835FFD;
constexpr QRgb kWhite = 0xFFFFFFFF;

QColor withAlpha(QRgb colour, double alpha) {
  QColor c = QColor::fromRgba(colour);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace

std::uint64_t SplitMix64::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53; the
// largest result is 1 - 2^-53, so `below` cannot reach its count.
double SplitMix64::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

int SplitMix64::below(int count) { return static_cast<int>(uniform() * count); }

std::vector<StarfieldPainter::Glow> StarfieldPainter::glows(QSizeF size) {
  const double w = size.width(), h = size.height(), shorter = std::min(w, h);
  return {{{0.18 * w, 0.16 * h}, 0.7 * shorter, 0xFF6239EC, 0.18},
          {{0.85 * w, 0.82 * h}, 0.6 * shorter, kViolet, 0.12}};
}

std::vector<StarfieldPainter::Star> StarfieldPainter::stars(QSizeF size, int count) {
  SplitMix64 random(kSeed);
  std::vector<Star> out;
  out.reserve(static_cast<std::size_t>(std::max(0, count)));
  for (int i = 0; i < count; ++i) {
    // Each star takes five draws in a fixed order, this one and `below` included. A larger count
    // therefore only appends stars, while one draw more or less would move those that follow.
    const double r1 = random.uniform(), r2 = random.uniform(), r3 = random.uniform(), r4 = random.uniform();
    // One value of the seven, 0, makes a star violet.
    const int k = random.below(7);
    out.push_back({{r1 * size.width(), r2 * size.height()}, 1.3 * r3 + 0.3, k == 0 ? kViolet : kWhite, 0.7 * r4 + 0.2});
  }
  return out;
}

void StarfieldPainter::paint(QPainter& painter, QSizeF size, int count) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (const Glow& glow : glows(size)) {
    // An empty size gives a radius of 0, which has no gradient to draw.
    if (glow.radius <= 0) continue;
    QRadialGradient gradient(glow.centre, glow.radius);
    gradient.setColorAt(0, withAlpha(glow.colour, glow.alpha));
    gradient.setColorAt(1, withAlpha(glow.colour, 0));
    painter.setBrush(gradient);
    painter.drawEllipse(glow.centre, glow.radius, glow.radius);
  }
  for (const Star& star : stars(size, count)) {
    painter.setBrush(withAlpha(star.colour, star.alpha));
    painter.drawEllipse(star.centre, star.radius, star.radius);
  }
  painter.restore();
}

}  // namespace kalo::app
