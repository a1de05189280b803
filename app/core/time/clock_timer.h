#pragma once

#include "app/core/time/app_clock.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace kalo::app {

// A timer on an AppClock, one-shot or periodic, so that a virtual clock
// drives it in virtual time. A new start replaces the running one; `cancel`
// and the timer's destruction stop it. A one-shot timer is inactive once it
// has fired.
class ClockTimer {
 public:
  explicit ClockTimer(AppClock& clock) : clock_(clock) {}
  ~ClockTimer() { cancel(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  void startOnce(std::chrono::milliseconds delay, std::function<void()> fire) { start(delay, std::move(fire), false); }
  void startPeriodic(std::chrono::milliseconds interval, std::function<void()> fire) {
    start(interval, std::move(fire), true);
  }
  void cancel() { context_.reset(); }
  bool active() const { return context_ != nullptr; }

 private:
  using Fire = std::shared_ptr<const std::function<void()>>;
  void start(std::chrono::milliseconds interval, std::function<void()> fire, bool periodic);
  void arm(std::chrono::milliseconds interval, Fire fire, bool periodic);

  AppClock& clock_;
  std::unique_ptr<QObject> context_;  // its timers go with it
};

}  // namespace kalo::app
