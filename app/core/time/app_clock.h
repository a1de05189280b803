#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace kalo::app {

// Where the app's time comes from: wall-clock milliseconds since the epoch
// and single-shot timers. Tests put a virtual clock in its place and move
// time on by hand, so timer-driven logic runs in no real time.
class AppClock {
 public:
  virtual ~AppClock() = default;
  virtual std::int64_t nowMs() const = 0;
  // Calls `fire` once after `delay` on the event loop, unless `context` has
  // gone by then.
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) = 0;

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
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
  void advance(std::chrono::milliseconds by);
  std::size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    std::int64_t due;
    std::uint64_t order;
    QPointer<QObject> context;
    std::function<void()> fire;
  };
  std::int64_t now_;
  std::uint64_t created_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace kalo::app
