#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kalo::engine {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The engine's source of time. Expiries are wall-clock times, so waits are
// expressed as wall-clock deadlines; intervals (the adapter wait, frame
// freshness) are measured on the steady reading, which a change of the wall
// clock does not move. Tests substitute a clock they advance.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // The wall-clock deadline at which `at` on the steady reading falls, for
  // waiting on it through `waitUntil`.
  WallTime wallDeadline(SteadyTime at) const { return now() + (at - steadyNow()); }
  // Blocks on `cv` (with `lock` held on entry and on return) until it is
  // notified, wakes spuriously, or `deadline` is reached. Callers re-check
  // their condition and the deadline in a loop.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime deadline) = 0;

  static Clock& system();
};

inline constexpr WallTime kNever = WallTime::max();

}  // namespace kalo::engine
