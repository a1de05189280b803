// The blur spreads like a Gaussian of the given sigma, keeps what it
// spreads, and works in device pixels on a painter of any pixel ratio.
#include "app/core/theme/soft_blur.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kalo::app {
namespace {

struct Moments {
  double sum = 0, meanX = 0, meanY = 0, varianceX = 0, varianceY = 0;
};

template <typename Value>
Moments momentsOf(int width, int height, const Value& value) {
  Moments m;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = value(x, y);
      m.sum += v;
      m.meanX += v * x;
      m.meanY += v * y;
    }
  m.meanX /= m.sum;
  m.meanY /= m.sum;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = value(x, y);
      m.varianceX += v * (x - m.meanX) * (x - m.meanX);
      m.varianceY += v * (y - m.meanY) * (y - m.meanY);
    }
  m.varianceX /= m.sum;
  m.varianceY /= m.sum;
  return m;
}

class SoftBlurImpulse : public ::testing::TestWithParam<double> {};

TEST_P(SoftBlurImpulse, KeepsItsMassAndSpreadsWithVarianceSigmaSquared) {
  const double sigma = GetParam();
  constexpr int kSize = 161;
  constexpr int kChannels = 2;
  std::vector<float> data(kSize * kSize * kChannels, 0.0f);
  const int centre = kSize / 2;
  data[(centre * kSize + centre) * kChannels + 1] = 1.0f;  // the second channel only

  softBlurChannels(data.data(), kSize, kSize, kChannels, sigma);

  // Three boxes reach at most 3 (sigma + 1) pixels; past that lie only
  // the float sums' rounding residues, some 1e-8 of the peak.
  const int reach = static_cast<int>(std::ceil(3 * sigma)) + 3;
  const auto at = [&](int x, int y, int channel) -> double {
    return std::abs(x - centre) > reach || std::abs(y - centre) > reach ? 0.0
                                                                        : data[(y * kSize + x) * kChannels + channel];
  };
  const Moments first = momentsOf(kSize, kSize, [&](int x, int y) { return at(x, y, 0); });
  const Moments m = momentsOf(kSize, kSize, [&](int x, int y) { return at(x, y, 1); });
  double total = 0;
  for (float value : data) total += value;
  EXPECT_NEAR(total, 1.0, 1e-4);
  EXPECT_EQ(first.sum, 0.0);
  EXPECT_NEAR(m.sum, 1.0, 1e-4);
  EXPECT_NEAR(m.meanX, centre, 1e-3);
  EXPECT_NEAR(m.meanY, centre, 1e-3);
  EXPECT_NEAR(m.varianceX, sigma * sigma, 1e-3 * sigma * sigma);
  EXPECT_NEAR(m.varianceY, sigma * sigma, 1e-3 * sigma * sigma);
  EXPECT_GT(data[(centre * kSize + centre) * kChannels + 1], data[(centre * kSize + centre + 1) * kChannels + 1]);
}

INSTANTIATE_TEST_SUITE_P(Sigmas, SoftBlurImpulse, ::testing::Values(0.4, 1.0, 2.4, 4.5, 13.0));

TEST(SoftBlur, AnImpulseInAnImageKeepsItsAlphaAndStaysPremultiplied) {
  QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(20, 20, qRgba(255, 0, 128, 255));
  image.setPixel(21, 20, qRgba(255, 0, 128, 255));
  image.setPixel(20, 21, qRgba(255, 0, 128, 255));
  image.setPixel(21, 21, qRgba(255, 0, 128, 255));

  softBlur(image, 1.5);

  const Moments alpha = momentsOf(41, 41, [&](int x, int y) { return qAlpha(image.pixel(x, y)); });
  EXPECT_NEAR(alpha.sum, 4 * 255, 30);                  // rounding of some 60 pixels
  EXPECT_NEAR(alpha.varianceX, 1.5 * 1.5 + 0.25, 0.3);  // the 2 px square adds its own 0.25
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) {
      const QRgb p = image.pixel(x, y);
      ASSERT_LE(qRed(p), qAlpha(p));
      ASSERT_LE(qBlue(p), qAlpha(p));
    }
}

// A 1 logical pixel stripe down the image, blurred through a painter: its
// profile across has the variance of sigma × the pixel ratio, in device
// pixels, and keeps its alpha.
class PaintBlurredRatio : public ::testing::TestWithParam<double> {};

TEST_P(PaintBlurredRatio, BlursWithSigmaTimesThePixelRatio) {
  const double ratio = GetParam();
  constexpr double kSigma = 3;
  QImage image(QSize(80, 20) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.translate(30, 0);  // moved, as the painters move to their centre
    const QRectF stripe(10, -10, 1, 40);
    paintBlurred(painter, stripe, kSigma, [&](QPainter& p) { p.fillRect(stripe, Qt::white); });
  }
  const int row = image.height() / 2;
  const Moments across = momentsOf(image.width(), 1, [&](int x, int) { return qAlpha(image.pixel(x, row)); });
  const double deviceSigma = kSigma * ratio;
  const double stripe = (ratio * ratio - 1) / 12;  // the variance of the stripe itself
  EXPECT_NEAR(across.sum, 255 * ratio, 0.03 * 255 * ratio);
  EXPECT_NEAR(across.meanX, 40.5 * ratio - 0.5, 0.1);
  EXPECT_NEAR(across.varianceX, deviceSigma * deviceSigma + stripe, 0.05 * deviceSigma * deviceSigma);
}

INSTANTIATE_TEST_SUITE_P(Ratios, PaintBlurredRatio, ::testing::Values(1.0, 2.0));

}  // namespace
}  // namespace kalo::app
