/*
 * Wakes a poller by writing a byte into a non-blocking pipe.
 */
#include "platform/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace kalo::platform {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_ = Handle(fds[0]);
  write_ = Handle(fds[1]);
}

void WakePipe::wake() {
  if (!write_.valid()) return;
  const char byte = 1;
  // If the pipe is full this write fails, but the read end is already readable.
  [[maybe_unused]] ssize_t n = ::write(write_.native(), &byte, 1);
}

}  // namespace kalo::platform
