// The starry background: the starfield's stars and glows, and the
// background drawn as a whole (gradient, glows, stars, content).
#include "app/core/theme/starfield_painter.h"
#include "tests/app/core/theme/qml_snippet.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kalo::app {
namespace {

using testing::QmlSnippet;

TEST(Starfield, TheGeneratorIsOursAndRepeatsFromTheSameSeed) {
  SplitMix64 a(42), b(42);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
  SplitMix64 random(42);
  int counts[7] = {};
  for (int i = 0; i < 70000; ++i) {
    const double u = random.uniform();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    const int k = random.below(7);
    ASSERT_GE(k, 0);
    ASSERT_LE(k, 6);
    ++counts[k];
  }
  for (int count : counts) EXPECT_NEAR(count, 10000, 500);
}

TEST(Starfield, StarsStayInTheirRangesAndAboutOneInSevenIsViolet) {
  struct Case {
    int stars;
    QSizeF size;
  };
  for (const Case& c : {Case{52, {1000, 700}}, Case{130, {690, 900}}, Case{5000, {300, 300}}}) {
    const auto stars = StarfieldPainter::stars(c.size, c.stars);
    ASSERT_EQ(stars.size(), static_cast<std::size_t>(c.stars));
    int violet = 0;
    double smallest = 10, largest = 0, faintest = 1, brightest = 0;
    for (const auto& star : stars) {
      EXPECT_TRUE(QRectF(QPointF(0, 0), c.size).contains(star.centre));
      EXPECT_TRUE(star.colour == 0xFF835FFD || star.colour == 0xFFFFFFFF);
      violet += star.colour == 0xFF835FFD;
      smallest = std::min(smallest, star.radius);
      largest = std::max(largest, star.radius);
      faintest = std::min(faintest, star.alpha);
      brightest = std::max(brightest, star.alpha);
    }
    EXPECT_GE(smallest, 0.3) << c.stars;
    EXPECT_LT(largest, 1.6) << c.stars;
    EXPECT_GE(faintest, 0.2) << c.stars;
    EXPECT_LT(brightest, 0.9) << c.stars;
    if (c.stars >= 5000) {
      // Over many stars the ranges fill and a seventh come out violet.
      EXPECT_LT(smallest, 0.31);
      EXPECT_GT(largest, 1.59);
      EXPECT_LT(faintest, 0.21);
      EXPECT_GT(brightest, 0.89);
      EXPECT_NEAR(violet / static_cast<double>(c.stars), 1.0 / 7, 0.02);
    }
  }
}

TEST(Starfield, TheSameStarsOnEveryPaintMovingWithTheSize) {
  const auto first = StarfieldPainter::stars({1000, 700}, 52);
  const auto again = StarfieldPainter::stars({1000, 700}, 52);
  const auto wider = StarfieldPainter::stars({2000, 350}, 52);
  ASSERT_EQ(first.size(), 52u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].centre, again[i].centre);
    EXPECT_EQ(first[i].radius, again[i].radius);
    EXPECT_DOUBLE_EQ(wider[i].centre.x(), first[i].centre.x() * 2);
    EXPECT_DOUBLE_EQ(wider[i].centre.y(), first[i].centre.y() / 2);
    EXPECT_EQ(wider[i].radius, first[i].radius);
    EXPECT_EQ(wider[i].alpha, first[i].alpha);
  }
  // The first stars of a larger count are the same stars.
  EXPECT_EQ(StarfieldPainter::stars({1000, 700}, 130)[51].centre, first[51].centre);
  // Two pictures of one size are the same.
  auto picture = [] {
    QImage image(1000, 700, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    StarfieldPainter::paint(painter, image.size(), 52);
    return image;
  };
  EXPECT_EQ(picture(), picture());
}

// Without stars the painter still draws both glows: the first violet glow
// at its centre at alpha 0.18, the second at 0.12, nothing beyond their
// edges.
TEST(Starfield, WithoutStarsBothGlowsArePainted) {
  QImage image(1000, 700, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    StarfieldPainter::paint(painter, image.size(), 0);
  }
  const QRgb first = image.pixel(180, 112), second = image.pixel(850, 574);
  EXPECT_NEAR(qAlpha(first), 0.18 * 255, 2);
  EXPECT_NEAR(qRed(first), 0x62, 3);
  EXPECT_NEAR(qBlue(first), 0xEC, 3);
  EXPECT_NEAR(qAlpha(second), 0.12 * 255, 2);
  EXPECT_NEAR(qRed(second), 0x83, 4);
  EXPECT_NEAR(qBlue(second), 0xFD, 4);
  EXPECT_EQ(qAlpha(image.pixel(0, 699)), 0);
  // Each glow fades towards its edge.
  EXPECT_LT(qAlpha(image.pixel(180 + 300, 112)), qAlpha(first));
}

// The background as drawn: the gradient from 0xFF1A1140 at the top to the
// page colour at the bottom, the glows over it, the content over both;
// with 52 stars, some light dots. A picture of it is saved.
TEST(CosmicBackground, PaintsGradientGlowsStarsAndContent) {
  struct Case {
    int stars;
    const char* picture;
  };
  for (const Case& c : {Case{0, "theme-cosmic-background-0"}, Case{52, "theme-cosmic-background-52"}}) {
    // The bare background is pictured with stars; without, a red square shows where the content lies.
    const QByteArray content = c.stars == 0 ? "Rectangle { x: 480; y: 330; width: 40; height: 40; color: 'red' }" : "";
    QmlSnippet snippet("CosmicBackground { stars: " + QByteArray::number(c.stars) + "\n" + content + " }", {1000, 700});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    const QImage image = snippet.view().grabWindow();
    ASSERT_EQ(image.size(), QSize(1000, 700));
    QDir().mkpath(KALO_SCREENSHOT_DIR);
    ASSERT_TRUE(image.save(QDir(KALO_SCREENSHOT_DIR).filePath(QString::fromLatin1(c.picture) + ".png")));

    // Bottom left: beyond both glows, the gradient's last colour.
    const QRgb bottom = image.pixel(2, 699);
    EXPECT_NEAR(qRed(bottom), 0x02, 2);
    EXPECT_NEAR(qBlue(bottom), 0x1C, 2);
    // Top right: the gradient's first colour under the edge of the first glow.
    const QRgb top = image.pixel(999, 0);
    EXPECT_NEAR(qRed(top), 0x1A, 3);
    EXPECT_NEAR(qGreen(top), 0x11, 3);
    EXPECT_NEAR(qBlue(top), 0x40, 3);
    // The first glow's centre: the gradient lit with a fifth of violet.
    const QRgb glow = image.pixel(180, 112);
    EXPECT_GT(qBlue(glow), 0x40 + 20);
    if (c.stars == 0) {
      EXPECT_EQ(image.pixel(500, 350), qRgb(255, 0, 0));  // the content on top
    }

    // Stars: pixels far lighter than the gradient and glows around them.
    int light = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, y);
        light += qGreen(p) > 90 && qRed(p) > 90;
      }
    }
    if (c.stars == 0) {
      EXPECT_EQ(light, 0);
    } else {
      EXPECT_GT(light, 20);
    }
  }
}

TEST(CosmicBackground, TheStarsFollowAResize) {
  QmlSnippet snippet("CosmicBackground { stars: 52 }", {1000, 700});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  const QImage before = snippet.view().grabWindow();
  snippet.view().resize(500, 700);
  snippet.root()->setSize({500, 700});
  QCoreApplication::processEvents();
  const QImage after = snippet.view().grabWindow();
  ASSERT_EQ(after.size(), QSize(500, 700));
  // The brightest star of the wide picture is at half its x in the narrow one.
  const auto stars = StarfieldPainter::stars({1000, 700}, 52);
  const auto brightest = *std::max_element(
      stars.begin(), stars.end(), [](const auto& a, const auto& b) { return a.radius * a.alpha < b.radius * b.alpha; });
  const QPoint wide = brightest.centre.toPoint();
  const QPoint narrow(qRound(brightest.centre.x() / 2), wide.y());
  EXPECT_GT(qGreen(before.pixel(wide)), 80);
  EXPECT_GT(qGreen(after.pixel(narrow)), 80);
}

}  // namespace
}  // namespace kalo::app
