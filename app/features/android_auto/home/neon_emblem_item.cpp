/*
 * Loads a picture when the source changes and paints its centre, cropped to a circle. Decoding
 * happens in `setSource`, so `paint` reads no file and merely skips a null image.
 */
#include "app/features/android_auto/home/neon_emblem_item.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kalo::app {

NeonEmblemItem::NeonEmblemItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);
}

void NeonEmblemItem::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  QString path = source;
  // Drops "qrc" but keeps the colon: "qrc:/a.png" becomes ":/a.png", the form QImage can open.
  if (path.startsWith(QLatin1String("qrc:"))) path.remove(0, 3);
  image_ = path.isEmpty() ? QImage() : QImage(path);
  update();
  emit sourceChanged();
}

void NeonEmblemItem::paint(QPainter* painter) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  const QRectF box(0, 0, width(), height());
  // Cover: the picture's largest centred part with the box's proportions.
  const double scale = std::max(box.width() / image_.width(), box.height() / image_.height());
  // Worked in picture pixels: a 200 × 100 picture in a 50 × 50 box has scale 0.5, so 100 × 100 is
  // shown, starting at (50, 0).
  const QSizeF shown(box.width() / scale, box.height() / scale);
  const QRectF part((image_.width() - shown.width()) / 2, (image_.height() - shown.height()) / 2, shown.width(),
                    shown.height());
  QPainterPath circle;
  circle.addEllipse(box);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->setClipPath(circle);
  painter->drawImage(box, image_, part);
  painter->restore();
}

}  // namespace kalo::app
