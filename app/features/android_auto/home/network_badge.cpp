/*
 * Fills a rounded rectangle over the whole item, with a gradient or one flat colour. The setters
 * ignore an unchanged value, and otherwise notify and schedule the repaint that picks up the new
 * one.
 */
#include "app/features/android_auto/home/network_badge.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace kalo::app {

NetworkBadgeBackground::NetworkBadgeBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void NetworkBadgeBackground::setWifi(bool wifi) {
  if (wifi == wifi_) return;
  wifi_ = wifi;
  emit wifiChanged();
  update();
}

void NetworkBadgeBackground::setRadius(qreal radius) {
  if (radius == radius_) return;
  radius_ = radius;
  emit radiusChanged();
  update();
}

void NetworkBadgeBackground::paint(QPainter* painter) {
  const QRectF area(0, 0, width(), height());
  QPainterPath shape;
  shape.addRoundedRect(area, radius_, radius_);
  painter->setRenderHint(QPainter::Antialiasing);
  if (!wifi_) {
    painter->fillPath(shape, QColor::fromRgba(kPlain));
    return;
  }
  // Runs corner to corner whatever the proportions: in a 100 × 40 badge the middle colour passes
  // through (50, 20).
  QLinearGradient gradient(area.topLeft(), area.bottomRight());
  gradient.setColorAt(0, QColor::fromRgba(kWifiStops[0]));
  gradient.setColorAt(0.5, QColor::fromRgba(kWifiStops[1]));
  gradient.setColorAt(1, QColor::fromRgba(kWifiStops[2]));
  painter->fillPath(shape, gradient);
}

}  // namespace kalo::app
