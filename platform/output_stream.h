#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kalo::platform {

// A blocking byte sink whose write can be interrupted from another thread,
// so that a reader who stopped reading cannot hold the writer for good.
class OutputStream {
 public:
  enum class Status { Written, Failed, Interrupted, TimedOut };

  virtual ~OutputStream() = default;
  // Writes all of `bytes`, or says why not.
  virtual Status write(std::string_view bytes) = 0;
  // As write, but gives up with TimedOut when not all of `bytes` went out
  // within `limit` (some of them may have).
  virtual Status writeWithin(std::string_view bytes, std::chrono::milliseconds limit) = 0;
  // Makes the current and every later write return Interrupted. Thread-safe.
  virtual void interrupt() = 0;
};

// Writes to a descriptor that the caller keeps open (for example 1).
std::unique_ptr<OutputStream> outputToDescriptor(int fd);

}  // namespace kalo::platform
