#pragma once

// The connect button's rim and lightning as Qt Quick items: each holds its
// painter's fields, repaints only when one of them changes, and paints
// centred in its own box. The rim paints from layers it keeps between
// frames, so that a frame remakes only what changed.

#include "app/features/android_auto/home/ignition_arc.h"
#include "app/features/android_auto/home/solar_rim.h"
#include "app/features/android_auto/home/solar_rim_layers.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace kalo::app {

class SolarRimItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal phase READ phase WRITE setPhase NOTIFY phaseChanged)
  Q_PROPERTY(qreal breath READ breath WRITE setBreath NOTIFY breathChanged)
  Q_PROPERTY(qreal engagement READ engagement WRITE setEngagement NOTIFY engagementChanged)
  Q_PROPERTY(qreal heat READ heat WRITE setHeat NOTIFY heatChanged)
  // The emblem's scale (QQuickItem's own `scale` scales the item itself).
  Q_PROPERTY(qreal emblemScale READ emblemScale WRITE setEmblemScale NOTIFY emblemScaleChanged)
  // The hold colour; an invalid colour for none, which QML writes as undefined.
  Q_PROPERTY(QColor tint READ tint WRITE setTint RESET resetTint NOTIFY tintChanged)

 public:
  explicit SolarRimItem(QQuickItem* parent = nullptr);

  qreal phase() const { return rim_.phase; }
  qreal breath() const { return rim_.breath; }
  qreal engagement() const { return rim_.engagement; }
  qreal heat() const { return rim_.heat; }
  qreal emblemScale() const { return rim_.scale; }
  QColor tint() const { return rim_.tint; }
  void setPhase(qreal value);
  void setBreath(qreal value);
  void setEngagement(qreal value);
  void setHeat(qreal value);
  void setEmblemScale(qreal value);
  void setTint(const QColor& value);
  void resetTint() { setTint(QColor()); }

  const SolarRim& rim() const { return rim_; }
  void paint(QPainter* painter) override;

 signals:
  void phaseChanged();
  void breathChanged();
  void engagementChanged();
  void heatChanged();
  void emblemScaleChanged();
  void tintChanged();

 private:
  // Sets one field; when the painter's fields then differ from before,
  // repaints and emits `changed`.
  template <typename Value>
  void assign(Value SolarRim::*field, const Value& value, void (SolarRimItem::*changed)());

  SolarRim rim_;
  SolarRimLayers layers_;
};

class IgnitionArcItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal spark READ spark WRITE setSpark NOTIFY sparkChanged)

 public:
  explicit IgnitionArcItem(QQuickItem* parent = nullptr);

  qreal spark() const { return arc_.spark; }
  void setSpark(qreal value);

  void paint(QPainter* painter) override;

 signals:
  void sparkChanged();

 private:
  IgnitionArc arc_;
};

}  // namespace kalo::app
