#pragma once

#include "platform/handle.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace kalo::platform {

// A blocking byte source whose read can be interrupted from another thread.
class InputStream {
 public:
  enum class Status { Data, End, Failed, Interrupted, TimedOut };

  virtual ~InputStream() = default;
  // Reads up to `size` bytes into `buffer`. Returns Data with `got` > 0, or
  // End, Failed, or Interrupted once interrupt() was called.
  virtual Status read(char* buffer, std::size_t size, std::size_t& got) = 0;
  // As read, but gives up with TimedOut when no byte came within `limit`.
  virtual Status readWithin(char* buffer, std::size_t size, std::size_t& got, std::chrono::milliseconds limit) = 0;
  // Makes the current and every later read return Interrupted. Thread-safe.
  virtual void interrupt() = 0;
};

// Reads from a handle that the caller keeps open while the stream is used.
std::unique_ptr<InputStream> inputStreamFrom(const Handle& handle);

// Reads this process's standard input (which stays open).
std::unique_ptr<InputStream> standardInput();

}  // namespace kalo::platform
