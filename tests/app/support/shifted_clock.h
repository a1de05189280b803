#pragma once

#include "app/core/time/app_clock.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace kalo::app::testing {

// The system clock with a wall clock that a test may move on, installed
// while it lives: gates of 30 s open without waiting for them.
class ShiftedClock final : public AppClock {
 public:
  ShiftedClock() : system_(AppClock::instance()) { AppClock::install(this); }
  ~ShiftedClock() override { AppClock::install(nullptr); }
  std::int64_t nowMs() const override { return system_.nowMs() + shiftMs; }
  std::int64_t monotonicMs() const override { return system_.monotonicMs(); }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override {
    system_.singleShot(delay, context, std::move(fire));
  }
  std::int64_t shiftMs = 0;

 private:
  AppClock& system_;
};

}  // namespace kalo::app::testing
