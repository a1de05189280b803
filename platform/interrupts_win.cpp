#include "platform/interrupts.h"

#include <windows.h>

#include <mutex>

namespace kalo::platform {

// The system calls the console handler on a thread of its own for each
// event. One watch at a time is the process's; the handler holds the lock
// while it calls back, so a watch that goes away waits for a call under way.
namespace {

struct Watcher {
  std::function<void()> onInterrupt;
  bool hangUps;
};

std::mutex watchMutex;
Watcher* currentWatch = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  std::lock_guard lock(watchMutex);
  if (currentWatch == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: break;
    // The console's window closing, the user logging off or the system
    // shutting down: the hang-up of this system.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!currentWatch->hangUps) return FALSE;
      break;
    default: return FALSE;
  }
  currentWatch->onInterrupt();
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  Watcher watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt, HangUp hangUp)
    : state_(std::make_unique<State>(State{Watcher{std::move(onInterrupt), hangUp == HangUp::Included}})) {
  {
    std::lock_guard lock(watchMutex);
    currentWatch = &state_->watcher;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(watchMutex);
  if (currentWatch == &state_->watcher) currentWatch = nullptr;
}

// A write to a pipe whose reader has gone fails with an error here; there
// is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace kalo::platform
