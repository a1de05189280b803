/*
 * Turns the watched window's visibility and focus into one state, and runs waiting callbacks after
 * a frame has been swapped. Window signals lead to setState, which emits only when the state
 * differs. The frame connection depends on both the window and the waiting list, so whatever
 * changes either one calls followFrames afterwards.
 */
#include "app/core/window_lifecycle.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickWindow>

namespace kalo::app {

WindowLifecycle& WindowLifecycle::instance() {
  static WindowLifecycle* const lifecycle = new WindowLifecycle(nullptr);  // lives as long as the process
  return *lifecycle;
}

WindowLifecycle* WindowLifecycle::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine would own the object that create returns and could delete the one
  // the C++ side still uses.
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

void WindowLifecycle::setState(LifecycleState state) {
  if (state == state_) return;
  state_ = state;
  emit changed(state);
}

LifecycleState WindowLifecycle::stateOf(QWindow::Visibility visibility, bool focused) {
  if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) return LifecycleState::hidden;
  return focused ? LifecycleState::resumed : LifecycleState::inactive;
}

void WindowLifecycle::watchWindow(QWindow* window) {
  if (window_) disconnect(window_, nullptr, this, nullptr);
  frames_ = {};
  window_ = window;
  // Calls still waiting stay in the list and are tied to the new window's frames.
  followFrames();
  if (window == nullptr) return;
  const auto follow = [this] {
    if (window_) setState(stateOf(window_->visibility(), window_->isActive()));
  };
  connect(window, &QWindow::visibilityChanged, this, follow);
  connect(window, &QWindow::activeChanged, this, follow);
  // The signals report changes only, so the window's present state is read once here.
  follow();
}

void WindowLifecycle::afterNextFrame(QObject* context, std::function<void()> run) {
  frameWaits_.push_back({context, std::move(run)});
  followFrames();
}

void WindowLifecycle::frameSwapped() {
  std::vector<FrameWait> waits;
  // Emptying the list first lets a callback ask for another frame: its request goes into the fresh
  // list, not the one being walked.
  waits.swap(frameWaits_);
  followFrames();
  for (FrameWait& wait : waits) {
    if (wait.context) wait.run();
  }
}

void WindowLifecycle::followFrames() {
  auto* quick = qobject_cast<QQuickWindow*>(window_.data());
  const bool wanted = quick != nullptr && !frameWaits_.empty();
  if (!wanted) {
    disconnect(frames_);
    frames_ = {};
  } else if (!frames_) {
    // The render loop may swap on a thread of its own: the call comes
    // through the event loop.
    frames_ = connect(quick, &QQuickWindow::frameSwapped, this, &WindowLifecycle::frameSwapped, Qt::QueuedConnection);
  }
}

void WindowLifecycle::attachToApplication() {
  QCoreApplication* app = QCoreApplication::instance();
  // With no application yet, attached_ stays false, so a later call can still connect.
  if (app == nullptr || attached_) return;
  attached_ = true;
  connect(app, &QCoreApplication::aboutToQuit, this, [this] { setState(LifecycleState::detached); });
}

}  // namespace kalo::app
