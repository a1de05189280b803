/*
 * Paints the sign-in artwork: a scaled image under a vertical fade to the page colour, with a
 * glow, all fading out at the sides. Changes of source, width, window or pixel ratio lead to
 * reload, which keeps one decoded image for the current width and file. A glow change only
 * repaints, so animating it costs no decoding. paint reads the decoded image and builds the rest
 * anew each time.
 */
#include "app/features/android_auto/sign_in/sign_in_scene_item.h"

#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <QRadialGradient>

namespace kalo::app {

namespace {

// A resource address as a file name Qt reads: "qrc:/a" is ":/a".
QString fileOf(const QUrl& url) {
  // Other schemes give an empty name, for which reload decodes nothing.
  if (url.scheme() == QLatin1String("qrc")) return QLatin1Char(':') + url.path();
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

QColor withAlpha(QRgb rgb, double alpha) {
  QColor colour = QColor::fromRgba(rgb);
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

}  // namespace

SignInSceneItem::SignInSceneItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void SignInSceneItem::setSource(const QUrl& source) {
  if (source == source_) return;
  source_ = source;
  emit sourceChanged();
  reload();
}

void SignInSceneItem::setGlow(double glow) {
  if (glow == glow_) return;
  glow_ = glow;
  emit glowChanged();
  update();
}

void SignInSceneItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The decode width depends on the item's width alone; a new height changes only how paint fits
  // the image.
  if (newGeometry.width() != oldGeometry.width()) reload();
}

void SignInSceneItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  // The pixel ratio comes from the window, so a new window or ratio can call for another decode
  // width.
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) reload();
}

// Decodes the image at the width the box needs on this screen, once per width.
void SignInSceneItem::reload() {
  const double ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  const int wanted = width() > 0 ? sceneDecodeWidth(ratio, width()) : 0;
  const QString file = fileOf(source_);
  if (wanted == decodeWidth_ && file == decodedFrom_) return;
  // Recorded before the decode, so a file that fails to load is not tried again until the width or
  // the file changes.
  decodeWidth_ = wanted;
  decodedFrom_ = file;
  scene_ = QImage();
  if (wanted > 0 && !file.isEmpty()) {
    QImageReader reader(file);
    // When the reader cannot tell the size, the image is read unscaled. Otherwise the height
    // follows the proportions: 1200 × 1000 at a wanted 600 becomes 600 × 500, with at least one
    // row.
    const QSize natural = reader.size();
    if (natural.width() > 0 && natural.height() > 0) {
      reader.setScaledSize(QSize(wanted, std::max(1, qRound(double(wanted) * natural.height() / natural.width()))));
    }
    // A failed read leaves a null image, and paint then draws just the fade and the glow.
    scene_ = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  emit decodeWidthChanged();
  update();
}

void SignInSceneItem::paint(QPainter* painter) {
  const double w = width();
  const double h = height();
  if (w <= 0 || h <= 0) return;
  const double ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  // A layer of its own is needed because the mask below erases what it covers, which on the item's
  // painter could include earlier content. Rounding up covers fractional sizes, and the ratio set
  // on the layer lets the drawing use logical coordinates.
  QImage layer(QSize(qCeil(w * ratio), qCeil(h * ratio)), QImage::Format_ARGB32_Premultiplied);
  layer.setDevicePixelRatio(ratio);
  layer.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the layer is drawn as an image.
    QPainter p(&layer);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    if (!scene_.isNull()) {  // contain: the whole image inside the box, centred
      QSizeF fitted = QSizeF(scene_.size()).scaled(QSizeF(w, h), Qt::KeepAspectRatio);
      p.drawImage(QRectF(QPointF((w - fitted.width()) / 2, (h - fitted.height()) / 2), fitted), scene_);
    }
    QLinearGradient fade(0, 0, 0, h);
    fade.setColorAt(0, QColor::fromRgba(kPageRgb));
    fade.setColorAt(0.10, withAlpha(kPageRgb, 0));
    fade.setColorAt(0.78, withAlpha(kPageRgb, 0));
    fade.setColorAt(1, QColor::fromRgba(kPageRgb));
    p.fillRect(QRectF(0, 0, w, h), fade);

    const double side = 0.4 * w;
    // The glow's square sits below the middle: for 500 × 400 its side is 200 and its top 0.675 ×
    // 200 = 135.
    const QRectF square((w - side) / 2, 0.675 * (h - side), side, side);
    QRadialGradient glow(square.center(), side / 2);
    glow.setColorAt(0, withAlpha(kGlowInnerRgb, sceneGlowAlpha(glow_)));
    glow.setColorAt(1, QColor::fromRgba(kGlowOuterRgb));
    p.fillRect(square, glow);

    // The mask keeps the layers where it is opaque: the sides fade out.
    QLinearGradient mask(0, 0, w, 0);
    mask.setColorAt(0, Qt::transparent);
    mask.setColorAt(0.055, Qt::black);
    mask.setColorAt(0.945, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    // Has to follow the other fills, since it scales the alpha of what is already in the layer.
    // Only the mask's alpha counts, so its black never shows.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.fillRect(QRectF(0, 0, w, h), mask);
  }
  painter->drawImage(QRectF(0, 0, w, h), layer);
}

}  // namespace kalo::app
