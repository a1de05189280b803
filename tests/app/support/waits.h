#pragma once

// Waits of the app's tests: a gate a fake holds its answer at, and running
// the event loop until something holds.
#include "app/core/async/completion.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <functional>
#include <memory>

namespace kalo::app::testing {

// A gate a fake waits at while the test holds it closed.
class Hold {
 public:
  void close() { gate_ = std::make_unique<Completion>(); }
  void open() {
    if (gate_) gate_->finish();
  }
  QCoro::Task<> pass() {
    if (!gate_) co_return;
    Completion* gate = gate_.get();
    if (!gate->done()) co_await *gate;
  }

 private:
  std::unique_ptr<Completion> gate_;
};

// Runs the event loop until `condition` holds or `limitMs` of real time pass.
inline bool runUntil(const std::function<bool()>& condition, int limitMs) {
  QElapsedTimer waited;
  waited.start();
  while (!condition()) {
    if (waited.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace kalo::app::testing
