/*
 * Property writes are stored in the painter's fields, and a write that changes something schedules
 * a repaint and then signals QML. Qt Quick later calls paint, which draws from those stored fields
 * at the item's current size.
 */
#include "app/features/android_auto/home/connect_painter_items.h"

namespace kalo::app {

SolarRimItem::SolarRimItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);  // the button beneath takes every pointer
}

template <typename Value>
void SolarRimItem::assign(Value SolarRim::*field, const Value& value, void (SolarRimItem::*changed)()) {
  // The change is made on a copy and whole rims are compared, so SolarRim's own equality decides
  // what counts as a change.
  SolarRim next = rim_;
  next.*field = value;
  if (next == rim_) return;
  // Stored before the signal, so a handler that reads the property back gets the new value.
  rim_ = next;
  update();
  emit(this->*changed)();
}

void SolarRimItem::setPhase(qreal value) { assign(&SolarRim::phase, value, &SolarRimItem::phaseChanged); }
void SolarRimItem::setBreath(qreal value) { assign(&SolarRim::breath, value, &SolarRimItem::breathChanged); }
void SolarRimItem::setEngagement(qreal value) {
  assign(&SolarRim::engagement, value, &SolarRimItem::engagementChanged);
}
void SolarRimItem::setHeat(qreal value) { assign(&SolarRim::heat, value, &SolarRimItem::heatChanged); }
void SolarRimItem::setEmblemScale(qreal value) { assign(&SolarRim::scale, value, &SolarRimItem::emblemScaleChanged); }
void SolarRimItem::setTint(const QColor& value) { assign(&SolarRim::tint, value, &SolarRimItem::tintChanged); }

void SolarRimItem::paint(QPainter* painter) { layers_.paint(*painter, size(), rim_); }

IgnitionArcItem::IgnitionArcItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);
}

void IgnitionArcItem::setSpark(qreal value) {
  // Writing the same spark again costs no repaint and emits nothing.
  if (value == arc_.spark) return;
  arc_.spark = value;
  update();
  emit sparkChanged();
}

void IgnitionArcItem::paint(QPainter* painter) { arc_.paint(*painter, size()); }

}  // namespace kalo::app
