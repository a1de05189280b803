#pragma once

#include <QtQml/qqmlregistration.h>
#include <QPointF>
#include <QQuickItem>

namespace kalo::app {

// Shows its children and takes the keyboard focus away from whatever holds
// it (a field loses its caret, the on-screen keyboard closes) on a tap that
// no control inside takes: on the bare page, or on a scrolling page's empty
// space. A tap on a button, a field or another control is theirs alone.
class HideKeyboardOnTap : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit HideKeyboardOnTap(QQuickItem* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

 private:
  void pressed(QPointF scenePosition);
  void released(QPointF scenePosition);
  void hideKeyboard();

  bool pressedOnEmpty_ = false;
  QPointF pressedAt_;
};

}  // namespace kalo::app
