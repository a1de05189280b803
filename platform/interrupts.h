#pragma once

#include <functional>
#include <memory>

namespace kalo::platform {

// Delivers console interrupts (SIGINT and SIGTERM here, and with
// `HangUp::Included` the closing of the controlling terminal, SIGHUP) to a
// callback on a thread of its own, instead of the default of ending the
// process. Create it before any other thread so that every thread inherits
// the signal mask; children started through startChild get a clean mask of
// their own.
class InterruptWatch {
 public:
  enum class HangUp { Excluded, Included };
  explicit InterruptWatch(std::function<void()> onInterrupt, HangUp hangUp = HangUp::Excluded);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Ignores SIGPIPE for the whole process.
void ignoreBrokenPipes();

}  // namespace kalo::platform
