/*
 * Provides the system clock, the switch that puts another in its place, and a virtual clock that
 * moves only by hand. VirtualClock keeps its timers in an unsorted list, due on the monotonic
 * reading, so setting the wall clock leaves them alone. `advance` runs callbacks synchronously in
 * the caller.
 */
#include "app/core/time/app_clock.h"

#include "app/core/async/timed_wait.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace kalo::app {
namespace {

class SystemClock final : public AppClock {
 public:
  std::int64_t nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  std::int64_t monotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override {
    // Qt fires a timer without a context as well; the virtual clock does the same.
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
  }
};

// Not owned: an installed clock must be replaced or reset with nullptr before it is destroyed.
AppClock* installed = nullptr;

}  // namespace

AppClock& AppClock::instance() {
  static SystemClock system;
  return installed != nullptr ? *installed : system;
}

void AppClock::install(AppClock* clock) { installed = clock; }

QCoro::Task<bool> AppClock::sleep(std::chrono::milliseconds delay, CancelToken token) {
  QCoro::Task<WaitEnd> waiting = timedWait(nullptr, delay, std::move(token), *this);
  co_return co_await std::move(waiting) == WaitEnd::ranOut;
}

void VirtualClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  // A QPointer is null both when its context has gone and when none was given; hasContext tells
  // the two apart.
  timers_.push_back({monotonic_ + delay.count(), created_++, context != nullptr, context, std::move(fire)});
}

std::optional<std::chrono::milliseconds> VirtualClock::nextDueIn() const {
  std::optional<std::int64_t> due;
  for (const Timer& timer : timers_) {
    // A timer that lost its context stays listed until its time passes, but will not fire.
    if (timer.hasContext && !timer.context) continue;
    if (!due || timer.due < *due) due = timer.due;
  }
  if (!due) return std::nullopt;
  return std::chrono::milliseconds(*due - monotonic_);
}

void VirtualClock::advance(std::chrono::milliseconds by) {
  const std::int64_t until = monotonic_ + by.count();
  while (true) {
    // Searched anew each round, as a callback may add timers: in an advance by 10, one firing at 3
    // that adds a delay of 5 has it fire at 8.
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == timers_.end() || next->due > until) break;
    // Moved out and erased before firing, since a callback that adds timers can invalidate the
    // iterator.
    Timer timer = std::move(*next);
    timers_.erase(next);
    // Callbacks read the time their timer was due; an overdue one never turns the clock back.
    if (timer.due > monotonic_) {
      now_ += timer.due - monotonic_;
      monotonic_ = timer.due;
    }
    if (!timer.hasContext || timer.context) timer.fire();  // may add timers of its own
  }
  now_ += until - monotonic_;
  monotonic_ = until;
}

}  // namespace kalo::app
