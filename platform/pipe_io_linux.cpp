/*
 * Drains and fills pipes for an event loop, taking EAGAIN to mean that the pipe has nothing more
 * to give or no more room for now. Both calls rely on makeNonBlocking having been applied to the
 * handle first; on a blocking one they could wait.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace kalo::platform {

bool makeNonBlocking(const Handle& handle) {
  // The present flags are read first because F_SETFL replaces the status flags as a set.
  const int flags = ::fcntl(handle.native(), F_GETFL);
  return flags >= 0 && ::fcntl(handle.native(), F_SETFL, flags | O_NONBLOCK) == 0;
}

PipeState discardAvailable(const Handle& handle) {
  char buffer[65536];
  // At most 16 reads of 64 KiB, so 1 MiB a call; what is left stays in the pipe for the next one.
  for (int round = 0; round < 16; ++round) {
    const ssize_t got = ::read(handle.native(), buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PipeState::Open;
    return PipeState::Ended;
  }
  return PipeState::Open;
}

PipeState writeAvailable(const Handle& handle, std::string_view bytes, std::size_t& written) {
  // SIGPIPE stays blocked on this thread for the write; one that the write
  // raised is taken back before the old mask returns.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);

  PipeState state = PipeState::Open;
  bool broken = false;
  while (!bytes.empty()) {
    const ssize_t sent = ::write(handle.native(), bytes.data(), bytes.size());
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken = sent < 0 && errno == EPIPE;
    state = PipeState::Ended;
    break;
  }

  // A SIGPIPE that was pending before the write is left pending. The zero timeout makes the wait
  // return at once if there is none to take, as when SIGPIPE is ignored.
  if (broken && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return state;
}

}  // namespace kalo::platform
