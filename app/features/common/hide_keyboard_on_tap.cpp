#include "app/features/common/hide_keyboard_on_tap.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QStyleHints>

namespace kalo::app {

HideKeyboardOnTap::HideKeyboardOnTap(QQuickItem* parent) : QQuickItem(parent) {
  // Presses nothing above takes come here; those that go to a child are
  // seen on their way.
  setAcceptedMouseButtons(Qt::LeftButton);
  setFiltersChildMouseEvents(true);
  setFlag(ItemIsFocusScope);
  setActiveFocusOnTab(false);
}

void HideKeyboardOnTap::mousePressEvent(QMouseEvent* event) {
  pressedOnEmpty_ = true;
  pressedAt_ = event->scenePosition();
  event->accept();
}

void HideKeyboardOnTap::mouseReleaseEvent(QMouseEvent* event) {
  released(event->scenePosition());
  event->accept();
}

bool HideKeyboardOnTap::childMouseEventFilter(QQuickItem* item, QEvent* event) {
  // A scrolling page takes every press for a possible drag; one that is not
  // on a control inside it reaches the page itself, and that is empty space.
  const bool onPage = item != nullptr && item->inherits("QQuickFlickable");
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    pressedOnEmpty_ = onPage;
    pressedAt_ = mouse->scenePosition();
  } else if (event->type() == QEvent::MouseButtonRelease && onPage) {
    released(static_cast<QMouseEvent*>(event)->scenePosition());
  }
  return false;
}

void HideKeyboardOnTap::released(QPointF scenePosition) {
  const bool tap = pressedOnEmpty_ &&
                   (scenePosition - pressedAt_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance();
  pressedOnEmpty_ = false;
  if (tap) hideKeyboard();
}

void HideKeyboardOnTap::hideKeyboard() {
  if (window() == nullptr || window()->activeFocusItem() == nullptr) return;
  // The focused item lets go of the focus in its scope, and the frame
  // takes it, so no field keeps it.
  window()->activeFocusItem()->setFocus(false, Qt::MouseFocusReason);
  forceActiveFocus(Qt::MouseFocusReason);
  QGuiApplication::inputMethod()->hide();
}

}  // namespace kalo::app
