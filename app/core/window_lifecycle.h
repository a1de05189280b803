#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QWindow>

class QJSEngine;
class QQmlEngine;

namespace kalo::app {

// The app's place in front or behind, from its window: resumed while shown
// and focused, inactive while shown without focus, hidden while hidden or
// minimised, detached once the event loop ends. Everything that reacts to
// the app going to the back (measurement, the connect button's hold) reads
// this one source.
enum class LifecycleState { resumed, inactive, hidden, paused, detached };

class WindowLifecycle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool resumed READ resumed NOTIFY changed)

 public:
  // Tests make their own; the app reads `instance`.
  // No default argument: QML then makes its singleton through `create`.
  explicit WindowLifecycle(QObject* parent) : QObject(parent) {}
  // The process's one; resumed until a window says otherwise.
  static WindowLifecycle& instance();
  static WindowLifecycle* create(QQmlEngine*, QJSEngine*);

  LifecycleState state() const { return state_; }
  bool resumed() const { return state_ == LifecycleState::resumed; }
  // A change of state (the window's, or one a test sets).
  void setState(LifecycleState state);

  // Follows `window`'s visibility and focus.
  void watchWindow(QWindow* window);
  // The end of the event loop detaches.
  void attachToApplication();

  static LifecycleState stateOf(QWindow::Visibility visibility, bool focused);

 signals:
  void changed(kalo::app::LifecycleState state);

 private:
  LifecycleState state_ = LifecycleState::resumed;
  QPointer<QWindow> window_;
  bool attached_ = false;
};

}  // namespace kalo::app
