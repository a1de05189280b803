#include "platform/private_pipe.h"

#include "platform/overlapped_win.h"
#include "platform/security_win.h"
#include "platform/text_win.h"
#include "platform/wake_pipe.h"

#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kalo::platform {
namespace {

// A named pipe in message mode: each send is one message, and a message of
// zero bytes ends the sender's direction. Only local clients; reachable by
// LocalSystem, the Administrators and the user running the broker.
constexpr std::string_view kPipePrefix = R"(\\.\pipe\KALOZuna-)";
constexpr DWORD kPipeBuffer = 64 * 1024;

// The string form of the SID of the user this process runs as.
std::optional<std::wstring> ownUserSid() {
  std::optional<win::SidBytes> user = win::processUser(::GetCurrentProcess());
  wchar_t* text = nullptr;
  if (!user || !::ConvertSidToStringSidW(user->data(), &text)) return std::nullopt;
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

bool serverEnd(HANDLE pipe) {
  DWORD flags = 0;
  return ::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END) != 0;
}

}  // namespace

std::string pipePath(const std::string& key) { return std::string(kPipePrefix) + key; }

namespace {

// Owned by `userSid`, with a protected DACL: generic-all for LocalSystem,
// the Administrators and `userSid`, nobody else. The owner is named: an
// elevated token's default owner is the Administrators group, and the
// worker wants the pipe's owner to be the user its server runs as.
std::wstring pipeSecurityDescriptor(const std::wstring& userSid) {
  return L"O:" + userSid + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + userSid + L")";
}

bool createdBefore(HANDLE a, HANDLE b) {
  FILETIME createdA{}, createdB{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(a, &createdA, &exited, &kernel, &user) ||
      !::GetProcessTimes(b, &createdB, &exited, &kernel, &user)) {
    return false;
  }
  return ::CompareFileTime(&createdA, &createdB) < 0;
}

// Whether the process serving `pipe` can be the broker that made it for
// this process: created before this process (Windows hands the id of an
// ended process to a later one, which is then younger than this process)
// or this process itself, and running as the user who owns the pipe.
bool trustedServer(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) return false;
  const Handle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!server) return false;
  if (pid != ::GetCurrentProcessId() && !createdBefore(server.native(), ::GetCurrentProcess())) return false;
  const std::optional<win::SidBytes> user = win::processUser(server.native());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!user || ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                 &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool owns = owner != nullptr && ::EqualSid(owner, const_cast<unsigned char*>(user->data()));
  ::LocalFree(descriptor);
  return owns;
}

}  // namespace

PipeConnection::PipeConnection(Handle handle) : handle_(std::move(handle)), input_(inputStreamFrom(handle_)) {}

PipeConnection::~PipeConnection() {
  input_.reset();
  handle_.reset();
}

bool PipeConnection::send(std::string_view message, std::optional<std::chrono::milliseconds> limit) {
  if (message.empty()) {
    // The peer has read every earlier message before the end goes out.
    if (!::FlushFileBuffers(handle_.native())) return false;
    std::size_t written = 0;
    return win::transfer(true, handle_.native(), nullptr, 0, written, nullptr, {}) == win::IoResult::Done;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  // One message per send: the system takes a message whole.
  std::size_t written = 0;
  const win::IoResult result = win::transfer(true, handle_.native(), const_cast<char*>(message.data()), message.size(),
                                             written, nullptr, deadline);
  return result == win::IoResult::Done && written == message.size();
}

// The process at the other end, as the system recorded it at the connection:
// the client on the listener's side, the server on the dialling side.
// Users are admitted by the pipe's security descriptor, so no user is given.
std::optional<PeerIdentity> PipeConnection::peer() const {
  ULONG pid = 0;
  const BOOL known = serverEnd(handle_.native()) ? ::GetNamedPipeClientProcessId(handle_.native(), &pid)
                                                 : ::GetNamedPipeServerProcessId(handle_.native(), &pid);
  if (!known || pid == 0) return std::nullopt;
  return PeerIdentity{static_cast<int>(pid), 0};
}

std::unique_ptr<PipeListener> PipeListener::create(const std::string& key, std::string& error) {
  std::unique_ptr<PipeListener> listener(new PipeListener);
  std::optional<std::wstring> sid = ownUserSid();
  if (!sid) {
    error = win::lastError("cannot read this user's SID");
    return nullptr;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(pipeSecurityDescriptor(*sid).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    error = win::lastError("cannot build the pipe's security descriptor");
    return nullptr;
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const std::string path = pipePath(key);
  // The first instance only: a pipe of that name made by anyone else first
  // makes this fail rather than join it.
  HANDLE pipe = ::CreateNamedPipeW(win::widen(path).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &security);
  ::LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    error = win::lastError("cannot make the pipe");
    return nullptr;
  }
  listener->socket_ = Handle(pipe);
  listener->path_ = path;
  if (!listener->wake_->ok()) {
    error = "cannot make the pipe's wake event";
    return nullptr;
  }
  return listener;
}

PipeListener::PipeListener() : wake_(std::make_unique<WakePipe>()) {}

// The pipe goes with its last handle.
PipeListener::~PipeListener() = default;

// The one instance serves one connection, which takes it along: a later
// client finds no instance to connect to.
std::unique_ptr<PipeConnection> PipeListener::accept(std::string& error) {
  if (!socket_) {
    error = "the pipe has served its connection";
    return nullptr;
  }
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    error = win::lastError("cannot wait for the worker");
    return nullptr;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.native();
  if (!::ConnectNamedPipe(socket_.native(), &overlapped)) {
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_IO_PENDING) {
      const HANDLE waits[2] = {event.native(), wake_->readEnd().native()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(socket_.native(), &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(socket_.native(), &overlapped, &ignored, TRUE);
        error = "interrupted";
        return nullptr;
      }
      DWORD ignored = 0;
      if (!::GetOverlappedResult(socket_.native(), &overlapped, &ignored, FALSE)) {
        error = win::lastError("cannot accept the worker");
        return nullptr;
      }
    } else if (failure != ERROR_PIPE_CONNECTED) {  // a client that came before the wait
      error = win::lastError("cannot accept the worker");
      return nullptr;
    }
  }
  return std::make_unique<PipeConnection>(std::move(socket_));
}

void PipeListener::interrupt() { wake_->wake(); }

// Opens the pipe at the anonymous impersonation level, so that the broker
// cannot act with this process's rights, retrying while every instance is
// busy, and then checks its server (trustedServer). `owner` concerns the
// folder of systems whose pipe lives in one; a named pipe's security
// descriptor admits its users.
std::unique_ptr<PipeConnection> dialPipe(const std::string& key, std::chrono::milliseconds limit, unsigned,
                                         std::string& error, bool* foreignListener) {
  if (foreignListener) *foreignListener = false;
  const std::wstring name = win::widen(pipePath(key));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      Handle connection(pipe);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!::SetNamedPipeHandleState(connection.native(), &mode, nullptr, nullptr)) {
        error = win::lastError("cannot set up the connection");
        return nullptr;
      }
      if (!trustedServer(connection.native())) {
        if (foreignListener) *foreignListener = true;
        error = "the pipe's server is not its owner's process from before this one";
        return nullptr;
      }
      return std::make_unique<PipeConnection>(std::move(connection));
    }
    const DWORD failure = ::GetLastError();
    const DWORD left = win::waitTime(deadline);
    if (failure != ERROR_PIPE_BUSY || left == 0) {
      error = win::lastError("cannot reach the broker");
      return nullptr;
    }
    ::WaitNamedPipeW(name.c_str(), std::min<DWORD>(left, 50));
  }
}

// Named pipes go with their last handle: nothing is left behind.
int removeStalePipeFolders() { return 0; }

}  // namespace kalo::platform
