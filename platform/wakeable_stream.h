#pragma once

// What the streams of every system share: a read or write with or without
// a limit is one call with an optional deadline, and interrupt() sets a
// flag and wakes the wait through a wake pipe. Only the *_linux.cpp and
// *_win.cpp streams include this header.
#include "platform/input_stream.h"
#include "platform/output_stream.h"
#include "platform/wake_pipe.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace kalo::platform::detail {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class WakeableInput : public InputStream {
 public:
  Status read(char* buffer, std::size_t size, std::size_t& got) final {
    return readChecked(buffer, size, got, std::nullopt);
  }
  Status readWithin(char* buffer, std::size_t size, std::size_t& got, std::chrono::milliseconds limit) final {
    return readChecked(buffer, size, got, std::chrono::steady_clock::now() + limit);
  }
  void interrupt() final {
    interrupted_.store(true);
    wake_.wake();
  }

 protected:
  // Called with `got` zero and a working wake pipe; sets `got` when it
  // gives Data, and waits no later than the deadline.
  virtual Status readUntil(char* buffer, std::size_t size, std::size_t& got, Deadline deadline) = 0;

  WakePipe wake_;
  std::atomic<bool> interrupted_{false};

 private:
  Status readChecked(char* buffer, std::size_t size, std::size_t& got, Deadline deadline) {
    got = 0;
    if (!wake_.ok()) return Status::Failed;
    return readUntil(buffer, size, got, deadline);
  }
};

class WakeableOutput : public OutputStream {
 public:
  Status write(std::string_view bytes) final { return writeChecked(bytes, std::nullopt); }
  Status writeWithin(std::string_view bytes, std::chrono::milliseconds limit) final {
    return writeChecked(bytes, std::chrono::steady_clock::now() + limit);
  }
  void interrupt() final {
    interrupted_.store(true);
    wake_.wake();
  }

 protected:
  // Called with a working wake pipe; waits no later than the deadline.
  virtual Status writeUntil(std::string_view bytes, Deadline deadline) = 0;

  WakePipe wake_;
  std::atomic<bool> interrupted_{false};

 private:
  Status writeChecked(std::string_view bytes, Deadline deadline) {
    if (!wake_.ok()) return Status::Failed;
    return writeUntil(bytes, deadline);
  }
};

}  // namespace kalo::platform::detail
