#include "engine/clock.h"

namespace kalo::engine {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, WallTime deadline) override {
    if (deadline == kNever) {
      cv.wait(lock);
      return;
    }
    // Wait on the steady clock for the time left, so that a change of the
    // wall clock cannot stall the wait; the caller re-checks wall time.
    auto left = deadline - now();
    if (left <= WallTime::duration::zero()) return;
    cv.wait_for(lock, std::min<WallTime::duration>(left, std::chrono::hours(24)));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace kalo::engine
