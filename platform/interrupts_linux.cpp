#include "platform/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <csignal>
#include <thread>

namespace kalo::platform {

// SIGINT and SIGTERM (and SIGHUP when asked for) are blocked in every
// thread and read from a signalfd by one watcher thread. A private pipe
// tells the watcher to stop. The signals stay blocked afterwards: one that
// arrives while the process ends is dropped rather than killing it.
struct InterruptWatch::State {
  int signals = -1;
  int stop[2] = {-1, -1};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt, HangUp hangUp) : state_(std::make_unique<State>()) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  if (hangUp == HangUp::Included) sigaddset(&watched, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  state_->signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (::pipe2(state_->stop, O_CLOEXEC) != 0) state_->stop[0] = state_->stop[1] = -1;
  state_->watcher = std::thread([state = state_.get(), onInterrupt = std::move(onInterrupt)] {
    pollfd fds[2] = {{state->signals, POLLIN, 0}, {state->stop[0], POLLIN, 0}};
    while (state->signals >= 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if ((fds[0].revents & POLLIN) && ::read(state->signals, &info, sizeof info) == sizeof info) onInterrupt();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (state_->stop[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t r = ::write(state_->stop[1], &byte, 1);
  }
  state_->watcher.join();
  for (int fd : {state_->signals, state_->stop[0], state_->stop[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kalo::platform
