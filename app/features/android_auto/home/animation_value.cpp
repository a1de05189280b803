/*
 * Moves values between 0 and 1 over time, driven by hand: advance() adds to the clock's time and
 * ticks its registered values, which compute their position from the start time and tell their
 * listeners. A value registers itself for its whole life, so its clock must outlive it.
 */
#include "app/features/android_auto/home/animation_value.h"

#include <algorithm>
#include <cmath>

namespace kalo::app {

double ease(Easing curve, double t) {
  t = std::clamp(t, 0.0, 1.0);
  switch (curve) {
    case Easing::linear: return t;
    case Easing::easeOutCubic: return 1 - std::pow(1 - t, 3);
    // Two mirrored halves that meet at 0.5: t 0.25 gives 0.0625 and t 0.75 gives 0.9375.
    case Easing::easeInOutCubic: return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
  }
  return t;
}

void AnimationClock::advance(double ms) {
  now_ += std::max(ms, 0.0);
  // A listener may start or stop other values: walk a copy.
  const std::vector<AnimationValue*> values = values_;
  for (AnimationValue* value : values) {
    // A listener may also destroy a value, which removes it from values_; the lookup keeps the
    // copy's dangling pointer from being used.
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) value->tick(now_);
  }
}

void AnimationClock::remove(AnimationValue* value) { std::erase(values_, value); }

AnimationValue::AnimationValue(AnimationClock& clock, double durationMs, double initial)
    : clock_(clock), durationMs_(durationMs), value_(std::clamp(initial, 0.0, 1.0)) {
  clock_.add(this);
}

AnimationValue::~AnimationValue() { clock_.remove(this); }

void AnimationValue::set(double value) {
  stop();
  change(std::clamp(value, 0.0, 1.0));
}

void AnimationValue::animateTo(double target, Easing curve) {
  target = std::clamp(target, 0.0, 1.0);
  // The time shrinks with the distance: with a duration of 300 ms, going from 0.5 to 1 takes 150
  // ms.
  start(target, durationMs_ * std::abs(target - value_), curve);
}

void AnimationValue::animateTo(double target, double ms, Easing curve) {
  target = std::clamp(target, 0.0, 1.0);
  start(target, target == value_ ? 0 : ms, curve);  // already there: nothing to run
}

void AnimationValue::forward() { animateTo(1); }
void AnimationValue::reverse() { animateTo(0); }

void AnimationValue::repeat() {
  stop();
  // tick() divides by the duration when repeating.
  if (durationMs_ <= 0) return;
  running_ = repeating_ = true;
  from_ = value_;
  startMs_ = clock_.now();
}

void AnimationValue::stop() { running_ = repeating_ = false; }

void AnimationValue::start(double target, double ms, Easing curve) {
  stop();
  // A run without length jumps to its target at once and calls no completion listeners.
  if (ms <= 0) {
    change(target);
    return;
  }
  running_ = true;
  from_ = value_;
  to_ = target;
  startMs_ = clock_.now();
  runMs_ = ms;
  curve_ = curve;
}

void AnimationValue::tick(double now) {
  if (!running_) return;
  const double elapsed = now - startMs_;
  if (repeating_) {
    // Starting at 0.25 with 1000 ms, the value is 0.75 after 500 ms and 0.25 again after 1000 ms.
    change(std::fmod(from_ + elapsed / durationMs_, 1.0));
    return;
  }
  if (elapsed >= runMs_) {
    // Cleared before the listeners run, so one that starts a new run isn't stopped by this one's
    // end.
    running_ = false;
    change(to_);
    const auto listeners = completeListeners_;
    for (const auto& listener : listeners) listener();
    return;
  }
  change(from_ + (to_ - from_) * ease(curve_, elapsed / runMs_));
}

void AnimationValue::change(double value) {
  if (value == value_) return;
  value_ = value;
  const auto listeners = changeListeners_;
  for (const auto& listener : listeners) listener();
}

}  // namespace kalo::app
