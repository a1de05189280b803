#include "platform/interrupts.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace kalo::platform {

// The watched signals are blocked in every thread and taken synchronously
// by one thread with sigwait. SIGUSR1 is ours: it tells the watcher to stop.
struct InterruptWatch::State {
  sigset_t watched{};
  sigset_t previous{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  sigemptyset(&state_->watched);
  sigaddset(&state_->watched, SIGINT);
  sigaddset(&state_->watched, SIGTERM);
  sigaddset(&state_->watched, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &state_->watched, &state_->previous);
  state_->watcher = std::thread([set = state_->watched, onInterrupt = std::move(onInterrupt)] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      onInterrupt();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  pthread_kill(state_->watcher.native_handle(), SIGUSR1);
  state_->watcher.join();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kalo::platform
