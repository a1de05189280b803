#include "platform/credentials.h"

#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include "platform/handle.h"

namespace kalo::platform {

int ownProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

// The process that created this one, as the system recorded it. Windows
// keeps that id after the parent has ended (it may then name another
// process), so callers compare it with a process they hold.
int parentProcessId() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.native() == INVALID_HANDLE_VALUE) {
    snapshot.release();
    return 0;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.native(), &entry); more;
       more = ::Process32NextW(snapshot.native(), &entry)) {
    if (entry.th32ProcessID == self) return static_cast<int>(entry.th32ParentProcessID);
  }
  return 0;
}

// Windows names users by SID, not by number: the private pipe admits the
// broker's user through its security descriptor, and the worker's dial
// takes only a server that runs as the pipe's owner, so the number the
// callers compare is the same for everyone here.
std::optional<unsigned> elevatingUser() { return 0u; }

}  // namespace kalo::platform
