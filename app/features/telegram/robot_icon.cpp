/*
 * Draws the icon as one path in a single fill: the head joined with antenna and ears, less the
 * eyes and mouth. A new colour asks for a repaint, an equal one does nothing.
 */
#include "app/features/telegram/robot_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kalo::app {

RobotIcon::RobotIcon(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RobotIcon::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  emit colorChanged();
  update();
}

void RobotIcon::paint(QPainter* painter) {
  const qreal side = std::min(width(), height());
  if (side <= 0) return;
  painter->setRenderHint(QPainter::Antialiasing);
  // Drawn on a 20-unit square, centred in the item.
  painter->translate((width() - side) / 2, (height() - side) / 2);
  // In a 48 by 40 item the side is 40, so the drawing moves 4 px right and doubles: the head's
  // left edge, 2.5 units, lands at x = 9.
  painter->scale(side / 20, side / 20);

  QPainterPath solid;
  solid.addRoundedRect(QRectF(2.5, 5, 15, 12.5), 3.5, 3.5);  // head
  QPainterPath more;
  more.setFillRule(Qt::WindingFill);                        // the antenna's parts overlap
  more.addRoundedRect(QRectF(9.2, 2, 1.6, 3.5), 0.4, 0.4);  // antenna
  more.addEllipse(QPointF(10, 1.9), 1.8, 1.8);
  more.addRoundedRect(QRectF(0.2, 8.7, 2.8, 5.6), 1, 1);  // ears
  more.addRoundedRect(QRectF(17, 8.7, 2.8, 5.6), 1, 1);
  // The ears and antenna reach into the head. United, the overlaps stay filled and a translucent
  // colour is not laid on twice.
  solid = solid.united(more);
  QPainterPath face;  // cut out of the head
  face.addEllipse(QPointF(7, 10.6), 2, 2);
  face.addEllipse(QPointF(13, 10.6), 2, 2);
  face.addRoundedRect(QRectF(7, 14, 6, 1.6), 0.8, 0.8);
  painter->fillPath(solid.subtracted(face), color_);
}

}  // namespace kalo::app
