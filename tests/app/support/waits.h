#pragma once

// Waits of the app's tests: a gate a fake holds its answer at, and running
// the event loop until something holds.
#include "app/core/async/completion.h"
#include "tests/testing/run_until.h"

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
using testing_support::runUntil;

// Lets what the event loop holds run: `rounds` passes.
inline void settle(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

}  // namespace kalo::app::testing
