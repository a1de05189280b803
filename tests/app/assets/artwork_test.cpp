// The app's artwork as its screens and the desktop read it from the
// resources: each picture decodes (the WebP ones through Qt's image
// plugin), in the shape its views lay out.
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kalo::app {
namespace {

QImage read(const char* path) {
  QImageReader reader(QString::fromLatin1(path));
  QImage image = reader.read();
  EXPECT_FALSE(image.isNull()) << path << ": " << reader.errorString().toStdString();
  return image;
}

TEST(Artwork, TheSignInPicturesDecodeInTheShapeTheirBoxesTake) {
  // The scene fills a box 5/6 as high as wide and is decoded at up to
  // 1374 px; the mark is laid out 27/46 as high as wide.
  const QImage scene = read(":/assets/images/sign_in_scene.webp");
  EXPECT_EQ(scene.size(), QSize(1374, 1145));
  const QImage mark = read(":/assets/images/sign_in_mark_full.webp");
  ASSERT_FALSE(mark.isNull());
  EXPECT_LE(std::abs(mark.height() - mark.width() * 27.0 / 46.0), 1.0) << mark.width() << "x" << mark.height();
  EXPECT_TRUE(mark.hasAlphaChannel());
  EXPECT_EQ(mark.pixelColor(0, 0).alpha(), 0);  // it stands on the scene, not on a box of its own
}

TEST(Artwork, TheEmblemIsASquareOpaqueWhereverItsCircleShows) {
  const QImage emblem = read(":/assets/images/kalo_neon_mark.png");
  ASSERT_FALSE(emblem.isNull());
  ASSERT_EQ(emblem.width(), emblem.height());
  ASSERT_GE(emblem.width(), 400);  // sharp at 200 px on a display of scale 2
  const double r = emblem.width() / 2.0;
  std::vector<QPoint> clear;
  for (int y = 0; y < emblem.height(); ++y) {
    for (int x = 0; x < emblem.width(); ++x) {
      if (std::hypot(x + 0.5 - r, y + 0.5 - r) <= r && emblem.pixelColor(x, y).alpha() != 255) clear.emplace_back(x, y);
    }
  }
  EXPECT_TRUE(clear.empty()) << clear.size() << " pixels inside the circle let the page through, the first at "
                             << clear.front().x() << "," << clear.front().y();
}

TEST(Artwork, TheTrayIconHoldsEachSizeTheDesktopAsksFor) {
  QImageReader reader(QStringLiteral(":/assets/images/tray.ico"));
  std::vector<int> sizes;
  for (int i = 0; i < reader.imageCount() && reader.jumpToImage(i); ++i) {
    const QImage image = reader.read();
    EXPECT_EQ(image.width(), image.height());
    EXPECT_GT(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 0) << image.width();
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << image.width();  // round, on the tray's own background
    sizes.push_back(image.width());
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256}));
}

}  // namespace
}  // namespace kalo::app
