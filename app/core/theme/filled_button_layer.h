#pragma once

#include "app/core/theme/button_styles.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QImage>
#include <QQuickPaintedItem>

namespace kalo::app {

// Paints a filled button as its look in one state gives it: its layer of
// a rounded fill and border, `shadowMargin` px in from each edge of the
// item, with its soft shadow below in the margin and its highlight over
// the fill. QML: `FilledButtonLayer`, filling the button with negative
// margins of `shadowMargin`.
class FilledButtonLayer : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool pressed READ pressed WRITE setPressed NOTIFY stateChanged)
  Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY stateChanged)
  Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY stateChanged)
  Q_PROPERTY(qreal shadowMargin READ shadowMargin CONSTANT)

 public:
  static constexpr qreal kShadowMargin = 12;

  explicit FilledButtonLayer(QQuickItem* parent = nullptr);

  bool pressed() const { return state_.pressed; }
  bool hovered() const { return state_.hovered; }
  bool focused() const { return state_.focused; }
  void setPressed(bool on);
  void setHovered(bool on);
  void setFocused(bool on);
  qreal shadowMargin() const { return kShadowMargin; }

  // The state painted: the three properties, and whether the item is enabled.
  ButtonState state() const;

  void paint(QPainter* painter) override;

  // Paints a button of `button` size whose top left corner is at
  // (`margin`, `margin`) on `painter`, its shadow taken from `shadows`
  // (by elevation, for this size) or made and kept there.
  static void paintButton(QPainter& painter, QSizeF button, qreal margin, const FilledButtonLook& look,
                          QHash<int, QImage>& shadows);

 signals:
  void stateChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void setFlag(bool ButtonState::*flag, bool on);

  ButtonState state_;
  QHash<int, QImage> shadows_;  // by elevation, for the current size
};

}  // namespace kalo::app
