#include "platform/input_stream.h"

#include "platform/overlapped_win.h"
#include "platform/wakeable_stream.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace kalo::platform {
namespace {

using detail::Deadline;

// An input of a handle whose reads wait beside a wake event, so that
// interrupt() and a read's limit stop them.
class HandleInput : public detail::WakeableInput {
 public:
  explicit HandleInput(HANDLE handle) : handle_(handle) {}

 protected:
  HANDLE handle_;
};

// Reads a handle opened for overlapped I/O (every pipe end this layer
// makes): the read waits beside a wake event, so interrupt() and the limit
// stop it. Once the end was read (a closed pipe, or the peer's zero-byte
// message), every later read reports it again.
class OverlappedInput final : public HandleInput {
 public:
  using HandleInput::HandleInput;

 private:
  Status readUntil(char* buffer, std::size_t size, std::size_t& got, Deadline deadline) override {
    if (interrupted_.load()) return Status::Interrupted;
    if (ended_) return Status::End;
    switch (win::transfer(false, handle_, buffer, size, got, wake_.readEnd().native(), deadline)) {
      case win::IoResult::Done: return Status::Data;
      case win::IoResult::Ended: ended_ = true; return Status::End;
      case win::IoResult::Woken: return Status::Interrupted;
      case win::IoResult::TimedOut: return Status::TimedOut;
      case win::IoResult::Failed: return Status::Failed;
    }
    return Status::Failed;
  }

  bool ended_ = false;
};

// Reads a pipe this process was given and may not have opened for
// overlapped I/O (its standard input): it looks at the pipe without
// blocking and reads only what is there, so interrupt() and the limit take
// effect within one look. Looks come quickly while bytes flow and slow down
// to every 20 ms while none do.
class PeekingInput final : public HandleInput {
 public:
  using HandleInput::HandleInput;

 private:
  Status readUntil(char* buffer, std::size_t size, std::size_t& got, Deadline deadline) override {
    DWORD pause = 1;
    while (true) {
      if (interrupted_.load()) return Status::Interrupted;
      DWORD available = 0;
      if (!::PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = ::GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Status::End : Status::Failed;
      }
      if (available > 0) {
        DWORD read = 0;
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, available));
        if (!::ReadFile(handle_, buffer, count, &read, nullptr)) {
          const DWORD error = ::GetLastError();
          if (error != ERROR_MORE_DATA) {
            return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? Status::End : Status::Failed;
          }
        }
        got = read;
        return read > 0 ? Status::Data : Status::End;
      }
      const DWORD left = win::waitTime(deadline);
      if (left == 0) return Status::TimedOut;
      ::WaitForSingleObject(wake_.readEnd().native(), std::min(pause, left));
      pause = std::min<DWORD>(pause * 2, 20);
    }
  }
};

}  // namespace

std::unique_ptr<InputStream> inputStreamFrom(const Handle& handle) {
  return std::make_unique<OverlappedInput>(handle.native());
}

std::unique_ptr<InputStream> standardInput() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input != nullptr && input != INVALID_HANDLE_VALUE && ::GetFileType(input) == FILE_TYPE_PIPE) {
    return std::make_unique<PeekingInput>(input);
  }
  return std::make_unique<OverlappedInput>(input == INVALID_HANDLE_VALUE ? nullptr : input);
}

}  // namespace kalo::platform
