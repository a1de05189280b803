#pragma once

#include <functional>
#include <memory>

namespace kalo::platform {

// Delivers console interrupts (SIGINT and SIGTERM here) to a callback on a
// thread of its own, instead of the default of ending the process. Also
// makes writes to a closed pipe fail with an error instead of a signal.
// Create it before any other thread so that every thread inherits the mask.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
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
