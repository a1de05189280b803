#include "platform/elevation.h"

#include "platform/command_line.h"
#include "platform/text_win.h"

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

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
// dialog of its own. The process handle it gives is the program's own.
class SystemElevator final : public Elevator {
 public:
  std::variant<Process, ElevationFailure> launch(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& folder) override {
    ShellExecuteExFunction execute = shellExecuteEx();
    if (execute == nullptr) return ElevationFailure{win::lastError("no shell execute function")};
    const std::wstring file = win::widen(program);
    const std::wstring parameters = win::widen(joinCommandLine(arguments));
    const std::wstring directory = win::widen(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_HIDE;
    if (!execute(&info)) {
      if (::GetLastError() == ERROR_CANCELLED) return ElevationFailure{"elevation refused"};
      return ElevationFailure{win::lastError("cannot start the program elevated")};
    }
    if (info.hProcess == nullptr) return ElevationFailure{"the elevated start gave no process"};
    Handle process(info.hProcess);
    const DWORD id = ::GetProcessId(process.native());
    if (id == 0) return ElevationFailure{win::lastError("cannot tell the elevated process")};
    return Process(static_cast<int>(id), std::move(process));
  }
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
