#include "platform/wake_pipe.h"

#include <windows.h>

namespace kalo::platform {

// Here a manual-reset event: waiters wait on readEnd() beside their own
// handle, and once woken it stays signalled.
WakePipe::WakePipe() : read_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

void WakePipe::wake() {
  if (read_.valid()) ::SetEvent(read_.native());
}

}  // namespace kalo::platform
