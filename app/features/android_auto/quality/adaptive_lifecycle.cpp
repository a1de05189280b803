/*
 * Forwards session and lifecycle changes to the measurements and keeps one chain of timed ticks
 * running. All access goes through current, which brings a newly provided object up to date before
 * it is used. Timers are never stopped: raising timerGeneration_ makes pending callbacks do
 * nothing.
 */
#include "app/features/android_auto/quality/adaptive_lifecycle.h"

#include "app/core/async/detached.h"
#include "app/core/time/app_clock.h"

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
    // Before the first setState there is no state to pass on, only the session.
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
    // Tested again because the tick may have led to a setState, which starts its own chain;
    // without this two chains would run.
    if (generation == timerGeneration_) schedule(every);
  });
}

void AdaptiveLifecycle::setState(State state) {
  state_ = state;
  cancelTimer();
  // Sent as false for every state but resumed, so that leaving the front ends the running pass
  // even where measuring is turned on again below.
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

void AdaptiveLifecycle::follow(WindowLifecycle& source) {
  connect(&source, &WindowLifecycle::changed, this, [this](LifecycleState state) {
    // Repeats are ignored, since setState would restart the timer and, when resumed, tick again.
    if (state != state_) setState(state);
  });
  if (source.state() != state_) setState(source.state());
}

}  // namespace kalo::app
