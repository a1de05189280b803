#pragma once

#include "app/core/time/app_clock.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace kalo::app::testing {

// The system clock with readings that a test may move on, installed while
// it lives: gates of 30 s open without waiting for them. Its timers still
// run in real time.
class ShiftedClock final : public AppClock {
 public:
  ShiftedClock() : system_(AppClock::instance()) { AppClock::install(this); }
  ~ShiftedClock() override { AppClock::install(nullptr); }
  std::int64_t nowMs() const override { return system_.nowMs() + shiftMs; }
  std::int64_t monotonicMs() const override { return system_.monotonicMs() + monotonicShiftMs; }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override {
    system_.singleShot(delay, context, std::move(fire));
  }
  std::int64_t shiftMs = 0;           // of the wall clock
  std::int64_t monotonicShiftMs = 0;  // of the monotonic reading: only ever made larger

 private:
  AppClock& system_;
};

}  // namespace kalo::app::testing
