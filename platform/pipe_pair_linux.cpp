/*
 * Makes a pipe whose ends are close-on-exec from the start, through pipe2.
 */
#include "platform/pipe_pair.h"

#include <fcntl.h>
#include <unistd.h>

namespace kalo::platform {

std::optional<PipePair> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipePair{Handle(fds[0]), Handle(fds[1])};
}

}  // namespace kalo::platform
