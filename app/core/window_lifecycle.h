#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>
#include <vector>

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

  // Runs `run` once, after the next frame the watched window puts on the
  // screen, unless `context` has gone by then. No frame comes while no Qt
  // Quick window is watched or the window is hidden; tests call
  // `frameSwapped` themselves.
  void afterNextFrame(QObject* context, std::function<void()> run);
  // A frame of the window reached the screen: the waiting calls run.
  void frameSwapped();
  // The end of the event loop detaches.
  void attachToApplication();

  static LifecycleState stateOf(QWindow::Visibility visibility, bool focused);

 signals:
  void changed(kalo::app::LifecycleState state);

 private:
  struct FrameWait {
    QPointer<QObject> context;
    std::function<void()> run;
  };
  void followFrames();

  LifecycleState state_ = LifecycleState::resumed;
  QPointer<QWindow> window_;
  std::vector<FrameWait> frameWaits_;
  QMetaObject::Connection frames_;  // to the window's frames, only while a call waits
  bool attached_ = false;
};

}  // namespace kalo::app
