#include "app/features/android_auto/quality/adaptive_lifecycle.h"

#include "app/core/async/detached.h"
#include "app/core/time/app_clock.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace kalo::app {

AdaptiveLifecycle::AdaptiveLifecycle(Measurements measurements, AuthSession& session, QObject* parent)
    : QObject(parent), measurements_(std::move(measurements)), session_(session) {
  current().session(QualitySession::of(session_.state()));
  connect(&session_, &Notifier::changed, this, &AdaptiveLifecycle::sessionChanged);
  setState(State::resumed);  // until the window says otherwise
}

AdaptiveLifecycle::~AdaptiveLifecycle() {
  cancelTimer();
  current().foreground(false);
}

AdaptiveMeasurements& AdaptiveLifecycle::current() {
  AdaptiveMeasurements& now = measurements_();
  if (&now != last_) {
    // A new one (its API client changed): the session and the state again.
    last_ = &now;
    now.session(QualitySession::of(session_.state()));
    if (state_) now.foreground(*state_ != State::paused && *state_ != State::detached);
  }
  return now;
}

void AdaptiveLifecycle::sessionChanged() {
  current().session(QualitySession::of(session_.state()));
  runTick();
}

void AdaptiveLifecycle::runTick() {
  AdaptiveMeasurements& measurements = current();
  runDetached("the measurement tick", [&measurements] { return measurements.tick(); });
}

void AdaptiveLifecycle::schedule(std::chrono::milliseconds every) {
  const std::uint64_t generation = ++timerGeneration_;
  AppClock::instance().singleShot(every, this, [this, generation, every] {
    if (generation != timerGeneration_) return;
    runTick();
    if (generation == timerGeneration_) schedule(every);
  });
}

void AdaptiveLifecycle::setState(State state) {
  state_ = state;
  cancelTimer();
  current().foreground(state == State::resumed);
  switch (state) {
    case State::resumed:
      runTick();
      schedule(kForegroundEvery);
      break;
    case State::inactive:
    case State::hidden:
      // Kept on: the switch has abandoned the pass that ran.
      current().foreground(true);
      schedule(kBackgroundEvery);
      break;
    case State::paused:
    case State::detached: break;
  }
}

AdaptiveLifecycle::State AdaptiveLifecycle::stateOf(QWindow::Visibility visibility, bool focused) {
  if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) return State::hidden;
  return focused ? State::resumed : State::inactive;
}

void AdaptiveLifecycle::watchWindow(QWindow* window) {
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = window;
  if (window == nullptr) return;
  const auto follow = [this] {
    if (!window_) return;
    const State next = stateOf(window_->visibility(), window_->isActive());
    if (next != state_) setState(next);
  };
  connect(window, &QWindow::visibilityChanged, this, follow);
  connect(window, &QWindow::activeChanged, this, follow);
  follow();
}

void AdaptiveLifecycle::attachToApplication() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { setState(State::detached); });
  }
}

}  // namespace kalo::app
