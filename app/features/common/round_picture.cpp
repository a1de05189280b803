#include "app/features/common/round_picture.h"

#include <QPainter>
#include <QPainterPath>
#include <QUrl>

namespace kalo::app {

RoundPicture::RoundPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RoundPicture::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  // "qrc:/x" is the resource ":/x"; a picture that does not load leaves
  // the circle empty.
  const QUrl url(source);
  renderer_.load(url.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + url.path() : source);
  emit sourceChanged();
  update();
}

void RoundPicture::paint(QPainter* painter) {
  if (!renderer_.isValid()) return;
  const QRectF box = boundingRect();
  const QSizeF picture = renderer_.viewBoxF().size();
  if (box.isEmpty() || picture.isEmpty()) return;
  // Cover: the picture's shorter side spans the circle.
  const double scale = std::max(box.width() / picture.width(), box.height() / picture.height());
  const QSizeF drawn = picture * scale;
  const QRectF target(box.center().x() - drawn.width() / 2, box.center().y() - drawn.height() / 2, drawn.width(),
                      drawn.height());
  QPainterPath circle;
  circle.addEllipse(box);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setClipPath(circle);
  renderer_.render(painter, target);
}

}  // namespace kalo::app
