#pragma once

#include <QPointF>
#include <QRgb>
#include <QSizeF>

#include <cstdint>
#include <vector>

class QPainter;

namespace kalo::app {

// A small deterministic generator (SplitMix64): the same seed gives the
// same numbers on every machine and every run.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, 1).
  double uniform();
  // Uniform in 0 .. count - 1.
  int below(int count);

 private:
  std::uint64_t state_;
};

// The starry layer of the cosmic background: two violet glows and `stars`
// stars, drawn from a generator seeded anew for every paint, so the stars
// keep their places relative to the size on every frame and every start.
class StarfieldPainter {
 public:
  static constexpr std::uint64_t kSeed = 42;

  struct Star {
    QPointF centre;
    double radius = 0;
    QRgb colour = 0;  // opaque; `alpha` applies
    double alpha = 0;
  };
  struct Glow {
    QPointF centre;
    double radius = 0;
    QRgb colour = 0;
    double alpha = 0;  // at the centre, falling to 0 at the edge
  };

  static std::vector<Glow> glows(QSizeF size);
  static std::vector<Star> stars(QSizeF size, int count);
  static void paint(QPainter& painter, QSizeF size, int stars);
};

}  // namespace kalo::app
