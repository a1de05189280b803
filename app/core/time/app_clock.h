#pragma once

#include "app/core/async/cancel_token.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kalo::app {

// Where the app's time comes from: wall-clock milliseconds since the epoch,
// a monotonic reading for measuring spans, and single-shot timers. Tests
// put a virtual clock in its place and move time on by hand, so
// timer-driven logic runs in no real time.
class AppClock {
 public:
  virtual ~AppClock() = default;
  virtual std::int64_t nowMs() const = 0;
  // Milliseconds from an arbitrary start that only ever move forward and
  // ignore changes of the wall clock: for spans and deadlines.
  virtual std::int64_t monotonicMs() const = 0;
  // Calls `fire` once after `delay` on the event loop, unless `context` has
  // gone by then. A timer without a context (nullptr) always fires.
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) = 0;

  // Waits `delay`: true when it ran out, false when `token` was cancelled
  // first (at once when it already is).
  QCoro::Task<bool> sleep(std::chrono::milliseconds delay, CancelToken token = {});

  // The process-wide clock: the system's unless a test installed another.
  static AppClock& instance();
  static void install(AppClock* clock);  // nullptr: back to the system's
};

// A clock that stands still until `advance` moves it; due timers fire in
// order of their time, then of their creation.
class VirtualClock final : public AppClock {
 public:
  explicit VirtualClock(std::int64_t startMs = 1'700'000'000'000) : now_(startMs) {}
  std::int64_t nowMs() const override { return now_; }
  std::int64_t monotonicMs() const override { return monotonic_; }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
  // Moves both readings on, firing the timers that fall due on the way.
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock alone, as a user or a time sync would; the
  // monotonic reading and the timers do not move.
  void setWallClock(std::int64_t nowMs) { now_ = nowMs; }
  // How long until the next of those timers falls due; none without one.
  std::optional<std::chrono::milliseconds> nextDueIn() const;
  // The timers still to fire: a timer whose context has gone is not.
  std::size_t pending() const {
    return static_cast<std::size_t>(std::count_if(
        timers_.begin(), timers_.end(), [](const Timer& timer) { return !timer.hasContext || timer.context; }));
  }

 private:
  struct Timer {
    std::int64_t due;  // on the monotonic reading
    std::uint64_t order;
    bool hasContext;
    QPointer<QObject> context;
    std::function<void()> fire;
  };
  std::int64_t now_;
  std::int64_t monotonic_ = 0;
  std::uint64_t created_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace kalo::app
