#include "app/core/time/app_clock.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace kalo::app {
namespace {

class SystemClock final : public AppClock {
 public:
  std::int64_t nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
  }
};

AppClock* installed = nullptr;

}  // namespace

AppClock& AppClock::instance() {
  static SystemClock system;
  return installed != nullptr ? *installed : system;
}

void AppClock::install(AppClock* clock) { installed = clock; }

void VirtualClock::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  timers_.push_back({now_ + delay.count(), created_++, context, std::move(fire)});
}

void VirtualClock::advance(std::chrono::milliseconds by) {
  const std::int64_t until = now_ + by.count();
  while (true) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == timers_.end() || next->due > until) break;
    Timer timer = std::move(*next);
    timers_.erase(next);
    now_ = std::max(now_, timer.due);
    if (timer.context) timer.fire();  // may add timers of its own
  }
  now_ = until;
}

}  // namespace kalo::app
