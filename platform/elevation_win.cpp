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
#include <thread>

namespace kalo::platform {
namespace {

using ShellExecuteExFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// The shell's execute function, from the system folder only: a shell32.dll
// beside the program or on the search path is never loaded.
ShellExecuteExFunction shellExecuteEx() {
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
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  const BOOL launched = execute(&info);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!launched) {
    if (error == ERROR_CANCELLED) return ElevationFailure{"elevation refused"};
    return ElevationFailure{"cannot start the program elevated: error " + std::to_string(error)};
  }
  if (info.hProcess == nullptr) return ElevationFailure{"the elevated start gave no process"};
  Handle process(info.hProcess);
  const DWORD id = ::GetProcessId(process.native());
  if (id == 0) return ElevationFailure{win::lastError("cannot tell the elevated process")};
  return Process(static_cast<int>(id), std::move(process));
}

// The launch runs on a thread of its own that owns all it uses, and the
// caller waits for it or for interrupt(): the shell call returns only when
// the user answers the prompt, which may be never. A launch left behind
// closes the process handle it gets; the process exiting ends its thread.
class SystemElevator final : public Elevator {
 public:
  std::variant<Process, ElevationFailure> launch(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& folder) override {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) return ElevationFailure{"the launch was stopped"};
      pending_ = pending;
    }
    std::thread([pending, file = win::widen(program), parameters = win::widen(joinCommandLine(arguments)),
                 directory = win::widen(folder)] {
      auto result = shellLaunch(file, parameters, directory);
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->changed.notify_all();
    }).detach();
    std::unique_lock lock(pending->mutex);
    pending->changed.wait(lock, [&] { return pending->result.has_value() || pending->stopped; });
    if (!pending->result) return ElevationFailure{"the launch was stopped"};
    return std::move(*pending->result);
  }

  void interrupt() override {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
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

  std::mutex mutex_;
  std::weak_ptr<Pending> pending_;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<Elevator> systemElevator() { return std::make_unique<SystemElevator>(); }

// A refused prompt fails the launch itself (ERROR_CANCELLED); no exit
// status of the started program stands for it.
bool isRefusedElevation(int) { return false; }

bool runningElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

}  // namespace kalo::platform
