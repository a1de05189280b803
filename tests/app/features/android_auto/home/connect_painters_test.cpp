// The connect button's rim and lightning painted on images: the flare
// outline, what a canvas without area, an overheated rim and a still loop
// paint, the rim's colours around the turn (turned, and tinted), and which
// bolts the lightning lights when. Pictures of both land in the
// screenshots folder.
#include "app/features/android_auto/home/ignition_arc.h"
#include "app/features/android_auto/home/solar_rim.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTransform>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <string>

namespace kalo::app {
namespace {

constexpr double kPi = std::numbers::pi;
// An opaque fill put on an image beforehand, against which any stray paint would show as a
// difference.
constexpr QRgb kUntouched = 0xFF123456;

// Gives the painter the whole image as its canvas. The default background is fully transparent, so
// the result holds only what was painted, in premultiplied form.
QImage paintOn(QSize size, const std::function<void(QPainter&, QSizeF)>& paint, QRgb background = 0) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor::fromRgba(background));
  QPainter painter(&image);
  paint(painter, QSizeF(size));
  return image;
}

// The canvas is 360 square, so its centre, from which the tests measure radii, is at (180, 180).
QImage paintRim(const SolarRim& rim, QRgb background = 0) {
  return paintOn(
      QSize(360, 360), [&](QPainter& p, QSizeF s) { rim.paint(p, s); }, background);
}

// The canvas is 264 square, which puts the centre of the bolts at (132, 132).
QImage paintArc(double spark, QRgb background = 0) {
  return paintOn(
      QSize(264, 264), [&](QPainter& p, QSizeF s) { IgnitionArc{spark}.paint(p, s); }, background);
}

// The folder is made if it is not there. The pictures are for looking at, and no test depends on
// whether one was written.
void savePicture(const QImage& image, const QString& name) {
  const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
  QDir().mkpath(folder);
  image.save(folder + QStringLiteral("/") + name + QStringLiteral(".png"));
}

// The rim's colours as the button shows them, clockwise from the +x axis.
QColor rimColourAt(double at) {
  struct Stop {
    double at;
    QRgb colour;
  };
  // The stops must rise from 0 to 1 for the search below. The first and the last have the same
  // colour, so the turn closes without a seam.
  const std::array<Stop, 7> stops{{{0.0, 0xFF9568FF},
                                   {0.16, 0xFFF174FF},
                                   {0.34, 0xFF905AFF},
                                   {0.53, 0xFF488AFF},
                                   {0.72, 0xFF35EAFF},
                                   {0.84, 0xFFE0FFFF},
                                   {1.0, 0xFF9568FF}}};
  // Brings any place into one turn: -0.25 becomes 0.75 and 1.25 becomes 0.25.
  at -= std::floor(at);
  for (size_t i = 1; i < stops.size(); ++i)
    if (at <= stops[i].at) {
      // How far the place lies between its two stops. For 0.25 these are 0.16 and 0.34, so f is
      // 0.09 / 0.18 = 0.5, and the colour is halfway between F174FF and 905AFF: red about 192,
      // green 103, blue 255.
      const double f = (at - stops[i - 1].at) / (stops[i].at - stops[i - 1].at);
      const QColor a = QColor::fromRgba(stops[i - 1].colour), b = QColor::fromRgba(stops[i].colour);
      return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * f),
                              static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * f),
                              static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * f));
    }
  return QColor::fromRgba(stops.back().colour);
}

// How many pixels of two pictures of one size differ.
int differingPixels(const QImage& a, const QImage& b) {
  int count = 0;
  // An exact comparison, as both pictures come from the same kind of image painter. The loop runs
  // over the first picture's size.
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
  return count;
}

// Undoes the scaling of the channels by alpha, without which a faint pixel would read as a dark
// one. A stored red of 64 at alpha 128 gives back about 128.
QColor unpremultiplied(QRgb pixel) { return QColor::fromRgba(qUnpremultiply(pixel)); }

TEST(SolarRimShell, Is145PointsClosedWithinItsBand) {
  struct Case {
    // The outline's radius must stay between base and base + amplitude, for the first case from
    // 103 to 141.
    double base, amplitude, phase, offset;
  };
  for (const Case& c : {Case{103, 38, 0, 0}, Case{102, 20, 0.37, 2.2}, Case{90, 8, 0.9, 0}}) {
    SCOPED_TRACE(testing::PrintToString(std::array{c.base, c.amplitude, c.phase, c.offset}));
    const QPolygonF shell = SolarRim::shell(c.base, c.amplitude, c.phase, c.offset);
    // A full turn in 144 steps of 2.5 degrees, plus the first point again at the end to close the
    // outline.
    ASSERT_EQ(shell.size(), 145);
    EXPECT_TRUE(shell.isClosed());
    double low = 1e9, high = 0;
    for (int i = 0; i < shell.size(); ++i) {
      const QPointF point = shell[i];
      const double r = std::hypot(point.x(), point.y());
      low = std::min(low, r);
      high = std::max(high, r);
      // The angle this point must lie at. Only the radius may wobble; point 36, for example, has
      // to be exactly at 90 degrees.
      const double theta = i * 2 * kPi / 144;
      EXPECT_NEAR(point.x(), r * std::cos(theta), 1e-9) << "point " << i;
      EXPECT_NEAR(point.y(), r * std::sin(theta), 1e-9) << "point " << i;
    }
    EXPECT_GE(low, c.base - 1e-9);
    EXPECT_LE(high, c.base + c.amplitude + 1e-9);
    // With an amplitude of 38 the radii have to spread over more than 19, so a plain circle inside
    // the band would fail.
    EXPECT_GT(high - low, 0.5 * c.amplitude);  // it wobbles through most of its band
  }
}

TEST(SolarRimShell, DriftsWithThePhase) {
  // A quarter of the loop changes the outline, and so does the offset on its own in the next
  // check.
  EXPECT_NE(SolarRim::shell(100, 20, 0, 0), SolarRim::shell(100, 20, 0.25, 0));
  EXPECT_NE(SolarRim::shell(100, 20, 0, 0), SolarRim::shell(100, 20, 0, 2.2));
  EXPECT_EQ(SolarRim::shell(100, 20, 0, 0), SolarRim::shell(100, 20, 1, 0));  // whole turns per loop
}

TEST(ConnectPainters, PaintNothingOnACanvasWithoutArea) {
  const SolarRim rim{0.3, 0.5, 1, 0.7, 0.9, QColor(0xFFFF2828)};
  for (const QSizeF size : {QSizeF(0, 360), QSizeF(360, 0), QSizeF(-1, 360), QSizeF(0, 0)}) {
    SCOPED_TRACE(testing::PrintToString(std::array{size.width(), size.height()}));
    // The image itself has room. Only the size handed to the painters is empty, so anything drawn
    // in spite of it would land on real pixels.
    QImage image(360, 360, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor::fromRgba(kUntouched));
    // The copy shares its pixels until the image is painted on; then the two separate and this one
    // keeps the old state.
    const QImage before = image;
    {
      // The inner block ends the painter before the image is compared.
      QPainter painter(&image);
      rim.paint(painter, size);
      IgnitionArc{0.5}.paint(painter, size);
    }
    EXPECT_EQ(differingPixels(image, before), 0);
  }
}

TEST(ConnectPainters, LeaveThePainterAsTheyFoundIt) {
  QImage image(360, 360, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  // A shift and a pen that differ from the defaults, so a painter that resets the state instead of
  // restoring it is noticed.
  painter.translate(3, 4);
  const QPen pen(Qt::green, 3);
  painter.setPen(pen);
  SolarRim{0.3, 0.5, 1, 0.7, 0.9, {}}.paint(painter, QSizeF(360, 360));
  IgnitionArc{0.5}.paint(painter, QSizeF(264, 264));
  EXPECT_EQ(painter.worldTransform(), QTransform::fromTranslate(3, 4));
  EXPECT_EQ(painter.pen(), pen);
  EXPECT_EQ(painter.brush(), QBrush());
}

TEST(SolarRim, PaintsHeatOutsideZeroToOneAsItsBound) {
  struct Case {
    double heat, bound;
  };
  for (const Case& c : {Case{2, 1}, Case{1.01, 1}, Case{-1, 0}}) {
    SCOPED_TRACE(c.heat);
    const SolarRim hot{0.2, 0.6, 1, c.heat, 0.9, {}};
    // The same rim with only the heat replaced by its bound: 2 and 1.01 become 1, and -1 becomes
    // 0. The two pictures must match pixel for pixel.
    SolarRim bound = hot;
    bound.heat = c.bound;
    EXPECT_EQ(differingPixels(paintRim(hot), paintRim(bound)), 0);
  }
  // Just inside the range the heat still changes the picture, so the equal pictures above are not
  // equal merely because heat has no effect.
  EXPECT_GT(
      differingPixels(paintRim(SolarRim{0.2, 0.6, 1, 0.99, 0.9, {}}), paintRim(SolarRim{0.2, 0.6, 1, 1, 0.9, {}})), 0);
}

TEST(SolarRim, DoesNotTurnWhileNotEngaged) {
  // Half a loop apart and not engaged, the pictures are identical. The next check repeats this
  // fully engaged, where they must differ.
  EXPECT_EQ(differingPixels(paintRim(SolarRim{0, 0.5, 0, 0, 1, {}}), paintRim(SolarRim{0.5, 0.5, 0, 0, 1, {}})), 0);
  EXPECT_GT(differingPixels(paintRim(SolarRim{0, 0.5, 1, 0, 0.9, {}}), paintRim(SolarRim{0.5, 0.5, 1, 0, 0.9, {}})), 0);
}

// The core ring's colour where it crosses the ray at a screen angle
// (clockwise from +x, y down): the rim gradient's colour at the angle's
// place in the turn, less the gradient's turn, moved 92 % toward a tint.
TEST(SolarRim, ColoursTheRingClockwiseFromTheRightTurningWithTheLoop) {
  struct Case {
    const char* name;
    double phase, engagement;
    QColor tint;
    double angleDegrees;
    double at;  // place in the untinted gradient
  };
  const QColor red = QColor::fromRgba(0xFFFF2828);
  // The expected place is angle / 360 - phase × engagement, wrapped into one turn. Bottom is 90 /
  // 360 = 0.25, and turned a quarter it is 0. Right, turned a quarter, is -0.25, so 0.75. At rest
  // a phase of 0.6 changes nothing.
  const std::array cases{
      Case{"bottom, between 0.16 and 0.34", 0, 0, {}, 90, 0.25},
      Case{"right", 0, 0, {}, 0, 0.0},
      Case{"left", 0, 0, {}, 180, 0.5},
      Case{"top", 0, 0, {}, 270, 0.75},
      Case{"a still loop at rest", 0.6, 0, {}, 90, 0.25},
      Case{"bottom, turned a quarter", 0.25, 1, {}, 90, 0.0},
      Case{"right, turned a quarter", 0.25, 1, {}, 0, 0.75},
      Case{"bottom, tinted", 0, 0, red, 90, 0.25},
      Case{"top, tinted", 0, 0, red, 270, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolarRim rim{c.phase, 0.5, c.engagement, 0, 1, c.tint};
    const QImage image = paintRim(rim);
    // The distance at which the core ring is sampled: 101 at rest and 104.5 when fully engaged. It
    // must follow the painter's ring, or the sample misses it.
    const double radius = 100 + 1 + 3.5 * c.engagement;
    const double angle = c.angleDegrees * kPi / 180;
    // Image rows grow downward, so a rising angle runs clockwise. At rest, 90 degrees reads the
    // pixel (180, 281), straight below the centre.
    const QColor got = unpremultiplied(image.pixel(static_cast<int>(std::floor(180 + radius * std::cos(angle))),
                                                   static_cast<int>(std::floor(180 + radius * std::sin(angle)))));
    QColor want = rimColourAt(c.at);
    // For the tinted bottom, green goes from 103 toward 40 by 92 %, ending near 45. An invalid
    // colour stands for no tint and leaves the gradient as it is.
    if (c.tint.isValid())
      want = QColor::fromRgbF(static_cast<float>(want.redF() + (c.tint.redF() - want.redF()) * 0.92),
                              static_cast<float>(want.greenF() + (c.tint.greenF() - want.greenF()) * 0.92),
                              static_cast<float>(want.blueF() + (c.tint.blueF() - want.blueF()) * 0.92));
    // A margin of 10 of 255 for each channel, since a pixel covers a small stretch of the gradient
    // and its values are rounded.
    EXPECT_NEAR(got.red(), want.red(), 10) << got.name().toStdString() << " want " << want.name().toStdString();
    EXPECT_NEAR(got.green(), want.green(), 10) << got.name().toStdString() << " want " << want.name().toStdString();
    EXPECT_NEAR(got.blue(), want.blue(), 10) << got.name().toStdString() << " want " << want.name().toStdString();
  }
}

TEST(SolarRim, PicturesAtRestConnectingConnectedAndHeld) {
  // Opaque, so the saved pictures look as on a dark screen, and a pixel the rim does not reach
  // keeps exactly this value.
  const QRgb background = 0xFF0B1020;
  savePicture(paintRim(SolarRim{0, 1, 0, 0, 1, {}}, background), QStringLiteral("connect-rim-rest"));
  savePicture(paintRim(SolarRim{0.3, 0.5, 1, 0.5, 0.9, {}}, background), QStringLiteral("connect-rim-connecting"));
  const QImage connected = paintRim(SolarRim{0.3, 0.5, 1, 1, 0.9, {}}, background);
  savePicture(connected, QStringLiteral("connect-rim-connected"));
  savePicture(paintRim(SolarRim{0.3, 0.5, 1, 0.8, 0.9, QColor::fromRgba(0xFFFF8A36)}, background),
              QStringLiteral("connect-rim-held"));
  // Hot, the corona reaches well past the ring and the halo fades out
  // before the canvas's edge.
  EXPECT_NE(connected.pixel(180, 180 + 125), background);
  // Row 2 is 178 above the centre, almost at the edge. Any remaining glow there would be cut off
  // in a visible line.
  EXPECT_EQ(connected.pixel(180, 2), background);
}

// Which of the six bolt places (clockwise from the first, above and left
// of the top) show light, and in which colour.
struct BoltLight {
  int lit = 0;     // pixels with some alpha
  double red = 0;  // sums over them
  double green = 0;
};

BoltLight lightAt(const QImage& image, int place) {
  // Each place is the first one turned by 60 degrees about the centre. Place 0 lands at pixel
  // (127, 24), and place 3, half a turn on, at (137, 240).
  const QPointF vertex = QTransform().rotate(60.0 * place).map(QPointF(-5, -108));  // a bend mid-bolt
  BoltLight light;
  // Examines a square of 13 by 13 pixels, 169 in all, around the bend.
  for (int dy = -6; dy <= 6; ++dy)
    for (int dx = -6; dx <= 6; ++dx) {
      const QColor c = unpremultiplied(
          image.pixel(static_cast<int>(132 + vertex.x()) + dx, static_cast<int>(132 + vertex.y()) + dy));
      // Nearly transparent pixels are left out, as their colour is too coarse to judge and they
      // would count as lit.
      if (c.alpha() < 8) continue;
      ++light.lit;
      // Weighted by alpha, so the strong pixels decide the colour and the faint ones hardly
      // matter.
      light.red += c.red() * double{c.alphaF()};
      light.green += c.green() * double{c.alphaF()};
    }
  return light;
}

TEST(IgnitionArc, LightsItsBoltsInThreeWavesCyanEvenPinkOdd) {
  struct Case {
    double spark;
    std::set<int> lit;
  };
  // The waves are pairs of opposite bolts: 0 and 3 are lit first, at 0.04 also 1 and 4, and by 0.5
  // also 2 and 5. At both ends, 0 and 1, everything is dark.
  const std::array cases{
      Case{0, {}}, Case{1, {}}, Case{0.01, {0, 3}}, Case{0.04, {0, 1, 3, 4}}, Case{0.5, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spark);
    const QImage image = paintArc(c.spark);
    for (int place = 0; place < 6; ++place) {
      const BoltLight light = lightAt(image, place);
      if (!c.lit.contains(place)) {
        // A dark place must not have a single counted pixel. It has no colour to check, so the
        // loop moves on.
        EXPECT_EQ(light.lit, 0) << "place " << place;
        continue;
      }
      EXPECT_GT(light.lit, 20) << "place " << place;
      // One channel has to lead clearly. The factors leave room for the white in the bolts, which
      // adds to red and green alike.
      if (place % 2 == 0)
        EXPECT_GT(light.green, 1.5 * light.red) << "place " << place << " is not cyan";
      else
        EXPECT_GT(light.red, 1.3 * light.green) << "place " << place << " is not pink";
    }
    // The six squares cover only part of the canvas, so for a dark spark the whole picture is
    // compared with an empty one.
    if (c.lit.empty()) {
      QImage blank(image.size(), image.format());
      blank.fill(Qt::transparent);
      EXPECT_EQ(differingPixels(image, blank), 0) << "an unlit spark paints nothing at all";
    }
  }
}

TEST(IgnitionArc, AtHalfTheFirstWaveIsAlmostAtItsPeakOnTheBolt) {
  const QImage image = paintArc(0.5);
  // The white highlight runs down the bolt's middle at alpha sin(pi × 0.538).
  const QPointF bend = IgnitionArc::bolt()[5];
  const QColor middle =
      QColor::fromRgba(image.pixel(static_cast<int>(132 + bend.x()), static_cast<int>(132 + bend.y())));
  // The sine is about 0.993, which makes an alpha near 253, and 240 leaves some margin. Alpha is
  // not changed by premultiplying, so the pixel can be read as stored.
  EXPECT_GE(middle.alpha(), 240);
  savePicture(paintArc(0.5, 0xFF0B1020), QStringLiteral("connect-lightning-half"));
  savePicture(paintArc(0.04, 0xFF0B1020), QStringLiteral("connect-lightning-start"));
}

}  // namespace
}  // namespace kalo::app
