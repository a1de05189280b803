#pragma once

// Overlapped reads and writes that a wake event or a deadline can stop.
// Only *_win.cpp files include this header. It names no Windows type: a
// HANDLE is a pointer, a DWORD an unsigned long.
#include <chrono>
#include <cstddef>
#include <optional>

namespace kalo::platform::win {

enum class IoResult { Done, Ended, Failed, Woken, TimedOut };

// Milliseconds left until `deadline` for a wait (INFINITE without one, 0
// once it has passed).
unsigned long waitTime(std::optional<std::chrono::steady_clock::time_point> deadline);

// One ReadFile or WriteFile of at most `size` bytes, waiting on `wake` and
// the deadline beside the I/O. On a handle opened for overlapped I/O the
// wait can be stopped: the I/O is cancelled and whatever it had moved is
// still reported in `moved` (with Done when that was anything). On a
// blocking handle the call completes before it returns. A broken pipe,
// and a read of zero bytes (the end of a file, or a zero-byte message),
// give Ended; a message longer than the buffer gives Done with its first
// part.
IoResult transfer(bool write, void* handle, void* buffer, std::size_t size, std::size_t& moved, void* wake,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kalo::platform::win
