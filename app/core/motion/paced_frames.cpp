/*
 * Steps the paced animations of a window from one shared timer. An item entering a window finds or
 * makes that window's clock and joins it; the clock then sends its active members the time since
 * the last tick. Whether the timer runs depends on the window being visible and on a member
 * running, so check() follows a change to either or to the membership.
 */
#include "app/core/motion/paced_frames.h"

#include <QEvent>
#include <QQuickWindow>

#include <algorithm>

namespace kalo::app {

WindowPace* WindowPace::of(QQuickWindow* window) {
  // The clock is a direct child of its window, so this search keeps it to one per window.
  if (auto* pace = window->findChild<WindowPace*>(QString(), Qt::FindDirectChildrenOnly)) return pace;
  return new WindowPace(window);
}

WindowPace::WindowPace(QQuickWindow* window) : QObject(window), window_(window) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(1000 / kPerSecond);
  connect(&timer_, &QTimer::timeout, this, &WindowPace::tick);
  connect(window_, &QWindow::visibilityChanged, this, &WindowPace::follow);
  window_->installEventFilter(this);
  // Records the starting state, since follow() acts only on a difference from it.
  shown_ = shown();
}

bool WindowPace::shown() const {
  const QWindow::Visibility visibility = window_->visibility();
  return visibility != QWindow::Hidden && visibility != QWindow::Minimized && window_->isExposed();
}

bool WindowPace::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == window_ &&
      (type == QEvent::Expose || type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange)) {
    follow();
  }
  // The event is only observed; false lets the window handle it.
  return false;
}

void WindowPace::follow() {
  if (shown() == shown_) return;
  shown_ = !shown_;
  // Works on a copy, as a handler of activeChanged may make members join or leave.
  const std::vector<QPointer<PacedFrames>> members = members_;
  for (const QPointer<PacedFrames>& member : members)
    if (member) member->updateActive();
  check();
}

void WindowPace::join(PacedFrames* frames) {
  members_.emplace_back(frames);
  check();
}

void WindowPace::leave(PacedFrames* frames) {
  std::erase_if(members_, [frames](const QPointer<PacedFrames>& member) { return !member || member == frames; });
  check();
}

void WindowPace::check() {
  const bool wanted = shown_ && std::any_of(members_.begin(), members_.end(), [](const QPointer<PacedFrames>& member) {
                        return member && member->running();
                      });
  if (wanted && !timer_.isActive()) {
    sinceTick_.start();  // a resumed motion goes on from where it stopped
    timer_.start();
  } else if (!wanted && timer_.isActive()) {
    timer_.stop();
  }
}

void WindowPace::tick() {
  // Nanoseconds become milliseconds, capped: a stall of 400 ms is reported as 250.
  const double elapsed = std::min(static_cast<double>(sinceTick_.nsecsElapsed()) / 1e6, kLongestStepMs);
  sinceTick_.start();
  // A member may stop, go or come while it hears the tick.
  const std::vector<QPointer<PacedFrames>> members = members_;
  for (const QPointer<PacedFrames>& member : members)
    if (member && member->active()) emit member->triggered(elapsed);
}

PacedFrames::PacedFrames(QQuickItem* parent) : QQuickItem(parent) {}

PacedFrames::~PacedFrames() {
  // pace_ is null here if the window's clock went first.
  if (pace_) pace_->leave(this);
}

void PacedFrames::setRunning(bool running) {
  if (running == running_) return;
  running_ = running;
  emit runningChanged();
  updateActive();
  if (pace_) pace_->check();
}

void PacedFrames::itemChange(ItemChange change, const ItemChangeData& value) {
  // An item taken out of its scene gets a null window and so leaves its clock.
  if (change == ItemSceneChange) setWindowPace(value.window != nullptr ? WindowPace::of(value.window) : nullptr);
  QQuickItem::itemChange(change, value);
}

void PacedFrames::setWindowPace(WindowPace* pace) {
  if (pace == pace_) return;
  if (pace_) pace_->leave(this);
  pace_ = pace;
  if (pace_) pace_->join(this);
  updateActive();
}

void PacedFrames::updateActive() {
  const bool now = running_ && pace_ && pace_->shown();
  if (now == active_) return;
  active_ = now;
  emit activeChanged();
}

}  // namespace kalo::app
