/*
 * Paints the disc from back to front: glow, gradient circle, focus ring, badge. The geometry comes
 * from the constants alone and not from the item's size, so the margins are equal on all sides
 * only in an item of 30 + 52 + 30 = 112 px.
 */
#include "app/features/telegram/round_link_disc.h"

#include "app/core/theme/soft_blur.h"

#include <QLinearGradient>
#include <QPainter>

namespace kalo::app {

RoundLinkDisc::RoundLinkDisc(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RoundLinkDisc::setFocused(bool focused) {
  if (focused_ == focused) return;
  focused_ = focused;
  emit focusedChanged();
  update();
}

void RoundLinkDisc::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  const QRectF circle(kMargin, kMargin, kDiameter, kDiameter);

  const QRectF glow = circle.translated(0, kGlowDrop);
  paintBlurred(*painter, glow, blurSigma(kGlowBlur), [&glow](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kGlow));
    p.drawEllipse(glow);
  });

  QLinearGradient fill(circle.topLeft(), circle.bottomRight());
  fill.setColorAt(0, QColor::fromRgba(kGradientStart));
  fill.setColorAt(1, QColor::fromRgba(kGradientEnd));
  painter->setBrush(fill);
  painter->drawEllipse(circle);

  if (focused_) {
    // Inside the circle's edge, as the buttons' focus border is.
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QColor::fromRgba(kRing), kRingWidth));
    // A stroke lies half on each side of its path, so 1.5 px of inset keeps the 3 px ring within
    // the circle's edge.
    const qreal inset = kRingWidth / 2;
    painter->drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    painter->setPen(Qt::NoPen);
  }

  // The circle's box ends at 82, so the badge's box runs from 65 to 85 on both axes.
  const QPointF badgeEnd = circle.bottomRight() + QPointF(kBadgeOverhang, kBadgeOverhang);
  painter->setBrush(QColor::fromRgba(kBadge));
  painter->drawEllipse(QRectF(badgeEnd - QPointF(kBadgeSize, kBadgeSize), badgeEnd));
}

}  // namespace kalo::app
