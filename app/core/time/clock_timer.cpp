#include "app/core/time/clock_timer.h"

namespace kalo::app {

void ClockTimer::start(std::chrono::milliseconds interval, std::function<void()> fire, bool periodic) {
  cancel();
  context_ = std::make_unique<QObject>();
  arm(interval, std::make_shared<const std::function<void()>>(std::move(fire)), periodic);
}

void ClockTimer::arm(std::chrono::milliseconds interval, Fire fire, bool periodic) {
  QObject* context = context_.get();
  clock_.singleShot(interval, context, [this, context, interval, fire, periodic] {
    if (context_.get() != context) return;
    if (periodic) {
      arm(interval, fire, true);  // the next one is due a period after this one
    } else {
      context_.release()->deleteLater();  // not deleted within its own timer's call
    }
    (*fire)();  // may destroy this timer: nothing of it is touched after
  });
}

}  // namespace kalo::app
