/*
 * Performs one read or write on a handle and boils its outcome down to an IoResult. Disk files
 * take a plain synchronous call; anything else starts with an OVERLAPPED block, waits on its
 * event, the wake event and the deadline, cancels if stopped, and then collects the final byte
 * count before the buffer and the block go out of use.
 */
#include "platform/overlapped_win.h"
#include "platform/handle.h"

#include <windows.h>

#include <algorithm>

namespace kalo::platform::win {
namespace {

bool pipeGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

}  // namespace

DWORD waitTime(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap stays below INFINITE (0xffffffff), so a very distant deadline cannot turn into an
  // endless wait.
  return static_cast<DWORD>(std::min<long long>(left.count(), 0x7fffffff));
}

IoResult transfer(bool write, HANDLE handle, void* buffer, std::size_t size, std::size_t& moved, HANDLE wake,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  moved = 0;
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::GetFileType(handle) == FILE_TYPE_DISK) {
    // A file (a redirected standard stream): it keeps its own position,
    // which an OVERLAPPED block would override, and never blocks for long.
    DWORD done = 0;
    const BOOL ok =
        write ? ::WriteFile(handle, buffer, count, &done, nullptr) : ::ReadFile(handle, buffer, count, &done, nullptr);
    moved = done;
    if (!ok) return IoResult::Failed;
    return done > 0 || write ? IoResult::Done : IoResult::Ended;
  }
  // Manual-reset, so that the event is still signalled for GetOverlappedResult after the wait
  // below has seen it.
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return IoResult::Failed;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.native();
  const BOOL started = write ? ::WriteFile(handle, buffer, count, nullptr, &overlapped)
                             : ::ReadFile(handle, buffer, count, nullptr, &overlapped);
  DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  IoResult stopped = IoResult::Done;
  if (error == ERROR_IO_PENDING) {
    // The I/O event comes first because the wait reports the lowest signalled index: I/O that
    // finished counts even if the wake event is set too.
    const HANDLE waits[2] = {event.native(), wake};
    const DWORD waited = ::WaitForMultipleObjects(wake != nullptr ? 2 : 1, waits, FALSE, waitTime(deadline));
    if (waited != WAIT_OBJECT_0) {
      stopped = waited == WAIT_TIMEOUT ? IoResult::TimedOut : IoResult::Woken;
      ::CancelIoEx(handle, &overlapped);
    }
    error = ERROR_SUCCESS;
  }
  DWORD transferred = 0;
  if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    // Waits for the cancelled I/O too: the buffer is in use until then.
    if (!::GetOverlappedResult(handle, &overlapped, &transferred, TRUE)) error = ::GetLastError();
  }
  moved = transferred;
  if (transferred > 0) return IoResult::Done;  // what came in before a cancel still counts
  // If the deadline cancels a write of 100 bytes after 40, the line above gives Done with moved at
  // 40; TimedOut is left for when nothing moved.
  if (stopped != IoResult::Done) return stopped;
  if (error == ERROR_SUCCESS) return write ? IoResult::Done : IoResult::Ended;
  if (error == ERROR_MORE_DATA) return IoResult::Done;
  if (error == ERROR_OPERATION_ABORTED) return IoResult::Woken;
  return pipeGone(error) ? IoResult::Ended : IoResult::Failed;
}

}  // namespace kalo::platform::win
