#include "app/core/theme/soft_blur.h"

#include <QPaintDevice>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kalo::app {
namespace {

constexpr int kPasses = 3;
constexpr int kBlock = 16;  // lines blurred side by side, so the inner loops run over many floats

// One pass: a box of radius `radius` with ends of weight `endWeight`,
// normalised; its variance is the pass's share of sigma².
struct ExtendedBox {
  int radius = 0;
  float weight = 1;
  float endWeight = 0;

  explicit ExtendedBox(double variance) {
    const double r = std::floor((std::sqrt(12 * variance + 1) - 1) / 2);
    const double alpha = (2 * r + 1) * (r * (r + 1) / 3 - variance) / (2 * (variance - (r + 1) * (r + 1)));
    const double norm = 2 * r + 1 + 2 * alpha;
    radius = static_cast<int>(r);
    weight = static_cast<float>(1 / norm);
    endWeight = static_cast<float>(alpha / norm);
  }
};

// One output element of a pass, and the running sums moved one element on;
// the pointers do not overlap, so the loop runs on vectors.
inline void step(float* __restrict out, float* __restrict sum, const float* __restrict before,
                 const float* __restrict first, const float* __restrict after, int k, float weight, float endWeight) {
  for (int c = 0; c < k; ++c) {
    out[c] = weight * sum[c] + endWeight * (before[c] + after[c]);
    sum[c] += after[c] - first[c];
  }
}

// Blurs a line of `count` elements of `k` floats. `a` holds the line with
// `radius + 1` zero elements on each side; the result lands in `a` again,
// `b` (as large, its pads zero too) being the second buffer. Only the
// middles are written, so the pads stay zero.
void blurLine(std::vector<float>& a, std::vector<float>& b, int count, int k, const ExtendedBox& box,
              std::vector<float>& sums) {
  const int pad = box.radius + 1;
  const float weight = box.weight;
  const float endWeight = box.endWeight;
  for (int pass = 0; pass < kPasses; ++pass) {
    const float* in = a.data() + static_cast<size_t>(pad) * k;
    float* out = b.data() + static_cast<size_t>(pad) * k;
    float* sum = sums.data();
    std::fill(sums.begin(), sums.begin() + k, 0.0f);
    for (int j = -box.radius; j <= box.radius; ++j) {
      const float* e = in + static_cast<ptrdiff_t>(j) * k;
      for (int c = 0; c < k; ++c) sum[c] += e[c];
    }
    for (int x = 0; x < count; ++x) {
      const float* before = in + static_cast<ptrdiff_t>(x - box.radius - 1) * k;
      step(out + static_cast<ptrdiff_t>(x) * k, sum, before, before + k,
           in + static_cast<ptrdiff_t>(x + box.radius + 1) * k, k, weight, endWeight);
    }
    std::swap(a, b);
  }
}

// Blurs `lines` lines of `count` elements along the lines, element j of
// line i at `data + i × lineStep + j × step`, `channels` floats each;
// `kBlock` lines at a time, interleaved into one line of wider elements.
void blurAxis(float* data, int lines, int count, size_t lineStep, size_t step, int channels, const ExtendedBox& box) {
  const int pad = box.radius + 1;
  const size_t size = (static_cast<size_t>(count) + 2 * pad) * kBlock * channels;
  std::vector<float> a(size, 0.0f), b(size, 0.0f), sums(static_cast<size_t>(kBlock) * channels);
  const size_t pixelBytes = channels * sizeof(float);
  const auto copyPixel = [channels, pixelBytes](float* to, const float* from) {
    if (channels == 4)
      std::memcpy(to, from, 4 * sizeof(float));  // the image's case, a copy of fixed size
    else
      std::memcpy(to, from, pixelBytes);
  };
  const bool adjacent = lineStep == static_cast<size_t>(channels);  // the block's lines lie side by side
  for (int i0 = 0; i0 < lines; i0 += kBlock) {
    const int block = std::min(kBlock, lines - i0);
    const int k = block * channels;
    if (block < kBlock) {  // narrower elements: the right pads move into what held the middles
      std::fill(a.begin(), a.end(), 0.0f);
      std::fill(b.begin(), b.end(), 0.0f);
    }
    float* base = data + i0 * lineStep;
    for (int j = 0; j < count; ++j) {
      float* element = a.data() + static_cast<size_t>(pad + j) * k;
      if (adjacent)
        std::memcpy(element, base + j * step, block * pixelBytes);
      else
        for (int i = 0; i < block; ++i) copyPixel(element + i * channels, base + i * lineStep + j * step);
    }
    blurLine(a, b, count, k, box, sums);
    for (int j = 0; j < count; ++j) {
      const float* element = a.data() + static_cast<size_t>(pad + j) * k;
      if (adjacent)
        std::memcpy(base + j * step, element, block * pixelBytes);
      else
        for (int i = 0; i < block; ++i) copyPixel(base + i * lineStep + j * step, element + i * channels);
    }
  }
}

}  // namespace

void softBlurChannels(float* data, int width, int height, int channels, double sigma) {
  if (!(sigma > 0) || width <= 0 || height <= 0 || channels <= 0) return;
  const ExtendedBox box(sigma * sigma / kPasses);
  const size_t rowFloats = static_cast<size_t>(width) * channels;
  blurAxis(data, height, width, rowFloats, channels, channels, box);  // along the rows
  blurAxis(data, width, height, channels, rowFloats, channels, box);  // down the columns
}

void softBlur(QImage& image, double sigma) {
  if (!(sigma > 0) || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) image.convertTo(QImage::Format_ARGB32_Premultiplied);
  const int width = image.width();
  const int height = image.height();
  std::vector<float> values(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const uchar* line = image.constScanLine(y);
    float* out = values.data() + static_cast<size_t>(y) * width * 4;
    for (int i = 0; i < width * 4; ++i) out[i] = line[i];
  }
  softBlurChannels(values.data(), width, height, 4, sigma);
  // A pixel's bytes in memory, alpha among them, are its floats in order;
  // a colour rounds from at most its alpha, so it never exceeds it.
  constexpr int kAlpha = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 3 : 0;
  for (int y = 0; y < height; ++y) {
    uchar* line = image.scanLine(y);
    const float* in = values.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width * 4; x += 4) {
      const float alpha = std::clamp(in[x + kAlpha], 0.0f, 255.0f);
      for (int c = 0; c < 4; ++c) line[x + c] = static_cast<uchar>(std::clamp(in[x + c], 0.0f, alpha) + 0.5f);
    }
  }
}

void paintBlurred(QPainter& painter, const QRectF& bounds, double sigma, const std::function<void(QPainter&)>& draw) {
  QPaintDevice* device = painter.device();
  if (device == nullptr || bounds.isEmpty()) return;
  const qreal ratio = device->devicePixelRatioF();
  const QTransform toDevice = painter.worldTransform() * QTransform::fromScale(ratio, ratio);
  const double deviceSigma = std::max(0.0, sigma) * std::sqrt(std::abs(toDevice.determinant()));
  // Three boxes of radius r below sigma reach 3 (r + 1) pixels at most: no further than this.
  const int reach = static_cast<int>(std::ceil(3 * deviceSigma)) + 2;

  const QRect layer = toDevice.mapRect(bounds).toAlignedRect().adjusted(-reach, -reach, reach, reach);
  const QRect target = QRect(0, 0, device->width(), device->height()).adjusted(-reach, -reach, reach, reach);
  const QRect area = layer & target;
  if (area.isEmpty()) return;

  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter offscreen(&image);
    offscreen.setRenderHints(painter.renderHints());
    offscreen.setTransform(toDevice * QTransform::fromTranslate(-area.x(), -area.y()));
    draw(offscreen);
  }
  softBlur(image, deviceSigma);
  image.setDevicePixelRatio(ratio);
  painter.save();
  painter.resetTransform();
  painter.drawImage(QPointF(area.x() / ratio, area.y() / ratio), image);
  painter.restore();
}

}  // namespace kalo::app
