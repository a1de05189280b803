/*
 * Passes the star count and the item's size to StarfieldPainter; a changed count notifies QML and
 * schedules a repaint, an equal one does neither.
 */
#include "app/core/theme/starfield_item.h"

#include "app/core/theme/starfield_painter.h"

#include <QPainter>

namespace kalo::app {

StarfieldItem::StarfieldItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void StarfieldItem::setStars(int stars) {
  if (stars == stars_) return;
  stars_ = stars;
  emit starsChanged();
  update();
}

void StarfieldItem::paint(QPainter* painter) { StarfieldPainter::paint(*painter, size(), stars_); }

}  // namespace kalo::app
