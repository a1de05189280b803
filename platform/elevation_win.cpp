/*
 * Starts a program through the shell's elevation prompt without tying the caller to the user's
 * answer. launch() hands the blocking shell call to a detached thread and waits on a Pending block
 * that both share; the thread puts the result there, or interrupt() marks it stopped, and either
 * one wakes the caller. The Pending block is shared, so it outlives whichever side leaves first.
 */
#include "platform/elevation_win.h"
#include "platform/elevation.h"

#include "platform/command_line.h"
#include "platform/text_win.h"

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <objbase.h>
#include <shellapi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kalo::platform {
namespace {

using ShellExecuteExFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// The shell's execute function, from the system folder only: a shell32.dll
// beside the program or on the search path is never loaded.
ShellExecuteExFunction shellExecuteEx() {
  // Looked up once, on the first call, and kept, a null result included. The library is never
  // unloaded, so the pointer stays good.
  static const ShellExecuteExFunction function = [] {
    HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell == nullptr) return ShellExecuteExFunction{};
    return reinterpret_cast<ShellExecuteExFunction>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "ShellExecuteExW")));
  }();
  return function;
}

// The "runas" verb asks the user through the elevation prompt; the call
// returns once the launch has completed (or was refused) and shows no error
// dialog of its own. The process handle it gives is the program's own. The
// shell wants COM set up on the calling thread.
std::variant<Process, ElevationFailure> shellLaunch(const std::wstring& file, const std::wstring& parameters,
                                                    const std::wstring& directory) {
  ShellExecuteExFunction execute = shellExecuteEx();
  if (execute == nullptr) return ElevationFailure{win::lastError("no shell execute function")};
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS makes the shell fill in hProcess; NOASYNC keeps the call from returning while
  // the launch still needs this thread, which ends soon after.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  const BOOL launched = execute(&info);
  // Read before CoUninitialize, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  // Only a successful CoInitializeEx, S_FALSE included, needs its matching call; a thread already
  // set up in another mode gets a failure and is left as it was.
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!launched) {
    if (error == ERROR_CANCELLED) return ElevationFailure{"elevation refused"};
    return ElevationFailure{"cannot start the program elevated: error " + std::to_string(error)};
  }
  if (info.hProcess == nullptr) return ElevationFailure{"the elevated start gave no process"};
  // Owned from here on, so the return for a missing id closes it too.
  Handle process(info.hProcess);
  const DWORD id = ::GetProcessId(process.native());
  if (id == 0) return ElevationFailure{win::lastError("cannot tell the elevated process")};
  return Process(static_cast<int>(id), std::move(process));
}

class WaitingElevator final : public Elevator {
 public:
  explicit WaitingElevator(win::LaunchFunction launch) : launch_(std::move(launch)) {}

  std::variant<Process, ElevationFailure> launch(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& folder) override {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex_);
      // The flag is tested and pending_ set under one lock: an interrupt() either comes first and
      // is seen here, or comes later and finds this launch. The flag is never cleared, so every
      // later launch fails as well.
      if (interrupted_) return ElevationFailure{"the launch was stopped"};
      pending_ = pending;
    }
    try {
      // Everything is captured by value, since the thread may outlast this call and the elevator
      // itself.
      std::thread([pending, launch = launch_, program, arguments, folder] {
        auto result = launch(program, arguments, folder);
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        pending->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return ElevationFailure{"cannot start the launch"};
    }
    std::unique_lock lock(pending->mutex);
    // The condition is tested before sleeping, so a result or a stop that came before this wait is
    // not missed.
    pending->changed.wait(lock, [&] { return pending->result.has_value() || pending->stopped; });
    // When a result and a stop are both there, the result wins and the started process is not
    // lost.
    if (!pending->result) return ElevationFailure{"the launch was stopped"};
    return std::move(*pending->result);
  }

  void interrupt() override {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
      // Null when no launch has been made or the last one's state is already gone. mutex_ is
      // released before the Pending's own mutex is taken, so the two are never held together.
      pending = pending_.lock();
    }
    if (!pending) return;
    std::lock_guard lock(pending->mutex);
    pending->stopped = true;
    pending->changed.notify_all();
  }

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::variant<Process, ElevationFailure>> result;
    bool stopped = false;
  };

  const win::LaunchFunction launch_;
  std::mutex mutex_;
  // Weak, so that a finished launch's state is not kept alive by the elevator.
  std::weak_ptr<Pending> pending_;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<Elevator> win::waitingElevator(LaunchFunction launch) {
  return std::make_unique<WaitingElevator>(std::move(launch));
}

std::unique_ptr<Elevator> systemElevator() {
  return win::waitingElevator(
      [](const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
        return shellLaunch(win::widen(program), win::widen(joinCommandLine(arguments)), win::widen(folder));
      });
}

// A refused prompt fails the launch itself (ERROR_CANCELLED); no exit
// status of the started program stands for it.
bool isRefusedElevation(int) { return false; }

bool runningElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Closes the token on both returns below.
  const Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

}  // namespace kalo::platform
