#include "app/features/android_auto/home/solar_rim_layers.h"

#include "app/core/theme/soft_blur.h"
#include "app/features/android_auto/home/solar_rim_parts.h"

#include <QPaintDevice>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace kalo::app {
namespace {

constexpr double kDegrees = 180 / std::numbers::pi;

// The device's pixel grid around the rim's centre: device pixels per
// logical pixel, and where the centre falls inside its device pixel.
struct Grid {
  double ratio = 1;
  QPointF offset;
};

Grid gridOf(const QPainter& painter) {
  const QPaintDevice* device = painter.device();
  const qreal dpr = device != nullptr ? device->devicePixelRatioF() : 1;
  const QTransform toDevice = painter.worldTransform() * QTransform::fromScale(dpr, dpr);
  const QPointF centre = toDevice.map(QPointF(0, 0));
  return {std::sqrt(std::abs(toDevice.determinant())),
          QPointF(centre.x() - std::floor(centre.x()), centre.y() - std::floor(centre.y()))};
}

// The tint as two exact halves of its 64-bit value; -1 for none.
std::array<double, 2> tintKey(const rim::Frame& f) {
  if (!f.tinted) return {-1, -1};
  const quint64 value = f.tint.rgba64();
  return {static_cast<double>(value >> 32), static_cast<double>(value & 0xFFFFFFFFu)};
}

SolarRimLayers::Key keyOf(const Grid& grid, const rim::Frame& f, std::initializer_list<double> own, bool tinted) {
  SolarRimLayers::Key key{};
  key[0] = grid.ratio;
  key[1] = grid.offset.x();
  key[2] = grid.offset.y();
  key[3] = f.R;
  size_t i = 4;
  for (double value : own) key[i++] = value;
  if (tinted) {
    const auto [high, low] = tintKey(f);
    key[7] = high;
    key[8] = low;
  }
  return key;
}

// An empty layer covering `bounds` (logical, around the centre) at `ratio`
// pixels per logical pixel, grown by `reach` pixels, and the transform
// from logical coordinates to its pixels. At the device's own ratio the
// layer lies on the device's pixels, so that drawn unturned it lands on
// them exactly.
QTransform startLayer(SolarRimLayers::Layer& layer, const Grid& grid, const QRectF& bounds, double ratio, int reach) {
  const QPointF offset = ratio == grid.ratio ? grid.offset : QPointF();
  const QRectF scaled(bounds.x() * ratio, bounds.y() * ratio, bounds.width() * ratio, bounds.height() * ratio);
  const QRect pixels = scaled.translated(offset).toAlignedRect().adjusted(-reach, -reach, reach, reach);
  layer.image = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
  layer.image.fill(Qt::transparent);
  layer.rect = QRectF((pixels.x() - offset.x()) / ratio, (pixels.y() - offset.y()) / ratio, pixels.width() / ratio,
                      pixels.height() / ratio);
  return QTransform::fromScale(ratio, ratio) *
         QTransform::fromTranslate(offset.x() - pixels.x(), offset.y() - pixels.y());
}

// The resolution a part blurred with `sigma` is made at: the device's when
// a coarser one would save little, since a layer at the device's own
// resolution is laid on it unscaled.
double ratioFor(const Grid& grid, double sigma) {
  const double coarse = SolarRimLayers::kLayerSigma / sigma;
  return coarse < 0.75 * grid.ratio ? coarse : grid.ratio;
}

// Makes `layer` of blurred parts laid one over the other, each blurred on
// its own, all at the resolution the smallest blur allows. A single part
// is drawn and blurred in the layer itself.
void makeBlurred(SolarRimLayers::Layer& layer, const Grid& grid, std::initializer_list<rim::BlurredPart> parts) {
  QRectF bounds;
  double widest = 0, narrowest = parts.begin()->sigma;
  for (const rim::BlurredPart& part : parts) {
    bounds |= part.bounds;
    widest = std::max(widest, part.sigma);
    narrowest = std::min(narrowest, part.sigma);
  }
  const double ratio = ratioFor(grid, narrowest);
  // Three boxes of radius r below sigma reach 3 (r + 1) pixels at most.
  const int reach = static_cast<int>(std::ceil(3 * widest * ratio)) + 2;
  const QTransform toLayer = startLayer(layer, grid, bounds, ratio, reach);
  const auto drawBlurred = [&](QImage& image, const rim::BlurredPart& part) {
    {
      QPainter q(&image);
      q.setRenderHint(QPainter::Antialiasing);
      q.setTransform(toLayer);
      part.draw(q);
    }
    softBlur(image, part.sigma * ratio);
  };
  if (parts.size() == 1) {
    drawBlurred(layer.image, *parts.begin());
    return;
  }
  QPainter onto(&layer.image);
  for (const rim::BlurredPart& part : parts) {
    QImage apart(layer.image.size(), QImage::Format_ARGB32_Premultiplied);
    apart.fill(Qt::transparent);
    drawBlurred(apart, part);
    onto.drawImage(0, 0, apart);
  }
}

// Makes `layer` of sharp lines on the device's own pixels: laid unturned,
// it is what drawing them there would be.
template <typename Draw>
void makeSharp(SolarRimLayers::Layer& layer, const Grid& grid, double reach, Draw draw) {
  const QTransform toLayer = startLayer(layer, grid, QRectF(-reach, -reach, 2 * reach, 2 * reach), grid.ratio, 1);
  QPainter q(&layer.image);
  q.setRenderHint(QPainter::Antialiasing);
  q.setTransform(toLayer);
  draw(q);
}

// Makes `layer` again when its key changed; counts what it makes.
template <typename Make>
void keep(SolarRimLayers::Layer& layer, const SolarRimLayers::Key& key, int& made, Make make) {
  if (layer.valid && layer.key == key) return;
  make(layer);
  layer.key = key;
  layer.valid = true;
  ++made;
}

// Draws a layer turned by `turn` radians about the centre, at `opacity`.
void drawLayer(QPainter& painter, const SolarRimLayers::Layer& layer, double turn = 0, double opacity = 1) {
  if (!(opacity > 0)) return;
  painter.save();
  if (turn != 0) painter.rotate(turn * kDegrees);
  painter.setOpacity(opacity);
  painter.drawImage(layer.rect, layer.image);
  painter.restore();
}

}  // namespace

void SolarRimLayers::paint(QPainter& painter, const QSizeF& size, const SolarRim& rim) {
  if (!(size.width() > 0) || !(size.height() > 0)) return;
  const rim::Frame f(rim);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.translate(size.width() / 2, size.height() / 2);
  const Grid grid = gridOf(painter);

  if (f.v > 0) {
    // The flares drift with the phase, and their gradient turns inside an
    // outline that does not: made for every frame, turned as they are.
    keep(flares_, keyOf(grid, f, {f.v, f.p, f.rimTurn}, true), made_, [&](Layer& layer) {
      makeBlurred(layer, grid, {rim::outerFlare(f, f.rimTurn), rim::innerFlare(f)});
    });
    drawLayer(painter, flares_);
    keep(halo_, keyOf(grid, f, {f.v}, true), made_,
         [&](Layer& layer) { makeSharp(layer, grid, rim::haloRadius(f), [&](QPainter& q) { rim::paintHalo(q, f); }); });
    drawLayer(painter, halo_);
    keep(hotRim_, keyOf(grid, f, {f.v}, true), made_,
         [&](Layer& layer) { makeBlurred(layer, grid, {rim::hotRim(f, 0)}); });
    drawLayer(painter, hotRim_, f.rimTurn);
  }
  keep(glow_, keyOf(grid, f, {f.glowWidth}, true), made_,
       [&](Layer& layer) { makeBlurred(layer, grid, {rim::glowRing(f, 0, 1)}); });
  drawLayer(painter, glow_, f.rimTurn, f.glowOpacity);
  if (f.v < 1) rim::strokeHairline(painter, f, f.rimTurn);

  if (f.v > 0) {
    keep(glints_, keyOf(grid, f, {f.L}, false), made_,
         [&](Layer& layer) { makeBlurred(layer, grid, {rim::glints(f, 0, 1)}); });
    drawLayer(painter, glints_, f.glintTurn, f.v);
    keep(hotLine_, keyOf(grid, f, {f.v}, true), made_, [&](Layer& layer) {
      makeSharp(layer, grid, f.R + 2.2 * f.v + 2, [&](QPainter& q) { rim::strokeHotLine(q, f); });
    });
    drawLayer(painter, hotLine_);
  }
  if (f.v < 1) rim::strokeCore(painter, f, f.rimTurn);  // at full heat it is clear
  if (f.e > 0) {
    keep(innerLine_, keyOf(grid, f, {f.L, f.e}, false), made_, [&](Layer& layer) {
      makeSharp(layer, grid, f.R + f.L / 2 + 3.5, [&](QPainter& q) { rim::strokeInnerLine(q, f); });
    });
    drawLayer(painter, innerLine_);
  }
  painter.restore();
}

}  // namespace kalo::app
