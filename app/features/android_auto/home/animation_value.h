#pragma once

// A value between 0 and 1 that moves over time: to a target, forward,
// backward or round and round, along an easing curve. Time comes only from
// its clock, which the owner steps (frame by frame in a window, by exact
// amounts in tests), so no value moves while nobody steps it.

#include <functional>
#include <vector>

namespace kalo::app {

enum class Easing { linear, easeOutCubic, easeInOutCubic };
// The curve's progress at t in 0..1.
double ease(Easing curve, double t);

class AnimationValue;

// Steppable time in milliseconds shared by a set of animation values; each
// step moves every value registered with it, in registration order.
class AnimationClock {
 public:
  double now() const { return now_; }
  void advance(double ms);

 private:
  friend class AnimationValue;
  void add(AnimationValue* value) { values_.push_back(value); }
  void remove(AnimationValue* value);

  double now_ = 0;
  std::vector<AnimationValue*> values_;
};

class AnimationValue {
 public:
  // `durationMs`: the time of a full 0 to 1 move, and the period of a
  // repeat.
  AnimationValue(AnimationClock& clock, double durationMs, double initial = 0);
  ~AnimationValue();
  AnimationValue(const AnimationValue&) = delete;
  AnimationValue& operator=(const AnimationValue&) = delete;

  double value() const { return value_; }
  double durationMs() const { return durationMs_; }
  bool isAnimating() const { return running_; }

  // Jumps to `value` (clamped to 0..1) and stops.
  void set(double value);
  // Moves to `target` in the duration scaled by the distance (a full 0 to 1
  // move takes the whole duration).
  void animateTo(double target, Easing curve = Easing::linear);
  // Moves to `target` in exactly `ms`.
  void animateTo(double target, double ms, Easing curve = Easing::linear);
  // Runs linearly to 1, or to 0, in the remaining share of the duration.
  void forward();
  void reverse();
  // Runs 0 to 1 over and over from where it is, one duration per turn.
  void repeat();
  // Stays where it is.
  void stop();

  // Called on every change of value.
  void onChange(std::function<void()> listener) { changeListeners_.push_back(std::move(listener)); }
  // Called when a run reaches its target (not when it is stopped, and not
  // for a repeat).
  void onComplete(std::function<void()> listener) { completeListeners_.push_back(std::move(listener)); }

 private:
  friend class AnimationClock;
  void tick(double now);
  void start(double target, double ms, Easing curve);
  void change(double value);

  AnimationClock& clock_;
  double durationMs_;
  double value_;
  bool running_ = false;
  bool repeating_ = false;
  double from_ = 0;
  double to_ = 0;
  double startMs_ = 0;
  double runMs_ = 0;
  Easing curve_ = Easing::linear;
  std::vector<std::function<void()>> changeListeners_;
  std::vector<std::function<void()>> completeListeners_;
};

}  // namespace kalo::app
