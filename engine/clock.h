#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kalo::engine {

using WallTime = std::chrono::system_clock::time_point;

// The engine's source of time. Expiries are wall-clock times, so waits are
// expressed as wall-clock deadlines; tests substitute a clock they advance.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // Blocks on `cv` (with `lock` held on entry and on return) until it is
  // notified, wakes spuriously, or `deadline` is reached. Callers re-check
  // their condition and the deadline in a loop.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime deadline) = 0;

  static Clock& system();
};

inline constexpr WallTime kNever = WallTime::max();

}  // namespace kalo::engine
