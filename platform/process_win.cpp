#include "platform/process.h"

#include "platform/command_line.h"
#include "platform/install_location.h"
#include "platform/pipe_win.h"
#include "platform/text_win.h"
#include "platform/wake_pipe.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kalo::platform {
namespace {

// A handle of this process duplicated as inheritable, for one child only:
// it is named in that child's handle list and closed once the child has it.
Handle inheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return Handle(copy);
}

// The three standard streams of a child being set up: the handle each is
// in the child (inheritable copies), and this process's end of each pipe.
struct Streams {
  Handle child[3];
  Handle parentEnd[3];

  bool open(const ChildSpec& spec) {
    const ChildStream kinds[3] = {spec.input, spec.output, spec.errors};
    Handle null;
    for (int i = 0; i < 3; ++i) {
      if (i == 1 && spec.outputTo != nullptr && spec.outputTo->valid()) {
        child[1] = inheritableCopy(spec.outputTo->native());
        if (!child[1]) return false;
        continue;
      }
      if (kinds[i] == ChildStream::Discard) {
        if (!null) {
          HANDLE device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
          if (device == INVALID_HANDLE_VALUE) return false;
          null = Handle(device);
        }
        child[i] = inheritableCopy(null.native());
        if (!child[i]) return false;
        continue;
      }
      // This process's end waits interruptibly; the child's end blocks, as
      // programs expect of their standard streams.
      std::optional<PipePair> pipe = i == 0 ? win::makeBytePipe(false, true) : win::makeBytePipe(true, false);
      if (!pipe) return false;
      child[i] = inheritableCopy(i == 0 ? pipe->read.native() : pipe->write.native());
      if (!child[i]) return false;
      parentEnd[i] = std::move(i == 0 ? pipe->write : pipe->read);
    }
    return true;
  }
};

// "NAME=value" entries as the UTF-16 block CreateProcessW takes: each entry
// ended by NUL, the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += win::widen(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

int exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

}  // namespace

// The child inherits exactly its three standard handles (an explicit
// handle list, whatever else this process holds as inheritable), gets the
// given environment and nothing else, and no window. A child that ends with
// its parent is started once this process is in its kill-on-close job
// (protectChildren), which the child inherits. A child in a new
// process group shares this process's console, which it first makes sure
// to have, so that a console break can reach the group.
std::variant<Child, StartFailure> startChild(const ChildSpec& spec) {
  Streams streams;
  if (!streams.open(spec)) return StartFailure::Pipes;

  std::vector<std::string> words{spec.program};
  words.insert(words.end(), spec.arguments.begin(), spec.arguments.end());
  std::wstring commandLine = win::widen(joinCommandLine(words));
  const std::wstring program = win::widen(spec.program);
  const std::wstring folder = win::widen(spec.workingDirectory);
  std::wstring environment = environmentBlock(spec.environment);

  std::vector<HANDLE> inherited;
  for (const Handle& h : streams.child) {
    if (std::find(inherited.begin(), inherited.end(), h.native()) == inherited.end()) inherited.push_back(h.native());
  }
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return StartFailure::Launch;
  const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  if (!listed) {
    ::DeleteProcThreadAttributeList(attributes);
    return StartFailure::Launch;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = streams.child[0].native();
  startup.StartupInfo.hStdOutput = streams.child[1].native();
  startup.StartupInfo.hStdError = streams.child[2].native();
  startup.lpAttributeList = attributes;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (spec.newProcessGroup || spec.newSession) {
    ::AllocConsole();  // fails harmlessly when this process has a console
    flags |= CREATE_NEW_PROCESS_GROUP;
  }
  // A child inherits the job of this process, so it is in it from its
  // first instruction.
  if (spec.endsWithParent && !protectChildren()) {
    ::DeleteProcThreadAttributeList(attributes);
    return StartFailure::Launch;
  }

  PROCESS_INFORMATION started{};
  const BOOL created =
      ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started);
  ::DeleteProcThreadAttributeList(attributes);
  for (Handle& h : streams.child) h.reset();
  if (!created) return StartFailure::Launch;
  Handle process(started.hProcess);
  ::CloseHandle(started.hThread);
  return Child{Process(static_cast<int>(started.dwProcessId), std::move(process)), std::move(streams.parentEnd[0]),
               std::move(streams.parentEnd[1]), std::move(streams.parentEnd[2])};
}

int waitForChild(const Process& child) { return waitForExit(child); }

std::optional<int> exitStatusIfEnded(const Process& child) {
  if (::WaitForSingleObject(child.handle().native(), 0) != WAIT_OBJECT_0) return std::nullopt;
  return exitCodeOf(child.handle().native());
}

// Nothing to reap here: the handle keeps the id taken until it closes.
void reapInBackground(Process) {}

int waitForExit(const Process& child) {
  if (::WaitForSingleObject(child.handle().native(), INFINITE) != WAIT_OBJECT_0) return -1;
  return exitCodeOf(child.handle().native());
}

void sendConsoleBreak(const Process& child) {
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.id()));
}

// Only the child itself: what it started lives on unless the child tied it
// to itself (protectChildren).
void killChild(const Process& child) { ::TerminateProcess(child.handle().native(), 1); }

bool protectChildren() {
  static std::mutex mutex;
  static bool protectedNow = false;
  std::lock_guard lock(mutex);
  if (protectedNow) return true;
  // Unnamed, with only the kill-on-close limit. Its handle is never closed:
  // it closes when this process ends, and then the job ends the rest.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    ::CloseHandle(job);
    return false;
  }
  protectedNow = true;
  return true;
}

std::vector<std::string> fixedChildEnvironment() {
  wchar_t buffer[MAX_PATH + 1];
  // The system's folder: a Remote Desktop session may give each user a
  // Windows folder of their own, which is not where the system files are.
  const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  std::string windows = win::narrow(std::wstring_view(buffer, length));
  while (windows.size() > 3 && windows.back() == '\\') windows.pop_back();
  const std::string separator = windows.back() == '\\' ? "" : "\\";
  return {"SystemRoot=" + windows, "WINDIR=" + windows, "PATH=" + windows + separator + "System32",
          "TEMP=" + windows + separator + "Temp", "TMP=" + windows + separator + "Temp"};
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // Entries of the per-drive folders ("=C:=C:\...") are not variables.
    if (entry[0] != L'=') entries.push_back(win::narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> ownExecutableFolder() {
  std::optional<std::string> self = ownExecutablePath();
  if (!self) return std::nullopt;
  const std::size_t slash = self->find_last_of("\\/");
  if (slash == std::string::npos) return std::nullopt;
  return self->substr(0, slash);
}

ExitWatch::ExitWatch(const Process& child) : pid_(child.id()), wake_(std::make_unique<WakePipe>()) {
  HANDLE copy = nullptr;
  if (child.handle().valid() && ::DuplicateHandle(::GetCurrentProcess(), child.handle().native(), ::GetCurrentProcess(),
                                                  &copy, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    process_ = Handle(copy);
  }
}

ExitWatch::~ExitWatch() = default;

std::optional<int> ExitWatch::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!wake_->ok() || !process_) return std::nullopt;
  const HANDLE waits[2] = {process_.native(), wake_->readEnd().native()};
  const DWORD time = limit ? static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, 0x7fffffff)) : INFINITE;
  if (::WaitForMultipleObjects(2, waits, FALSE, time) != WAIT_OBJECT_0) return std::nullopt;
  return exitCodeOf(process_.native());
}

void ExitWatch::interrupt() { wake_->wake(); }

}  // namespace kalo::platform
