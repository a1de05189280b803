#pragma once

#include "platform/handle.h"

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

// Writes to a handle that the caller keeps open while the stream is used.
std::unique_ptr<OutputStream> outputStreamTo(const Handle& handle);

// Writes this process's standard output (which stays open).
std::unique_ptr<OutputStream> standardOutput();

// Writes all of `bytes` to a handle, blocking, retrying on partial writes and
// interruptions. Returns false when the handle fails (a closed pipe, say).
bool writeAll(const Handle& handle, std::string_view bytes);

}  // namespace kalo::platform
