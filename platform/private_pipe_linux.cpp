#include "platform/private_pipe.h"

#include "platform/output_stream.h"
#include "platform/wake_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace kalo::platform {
namespace {

// A Unix stream socket in a folder of its own under /tmp. The folder is
// made fresh with mode 0700, so only its owner (and root) can reach the
// socket; the key in its name is random, so nobody can prepare it.
constexpr std::string_view kTempFolder = "/tmp";
constexpr std::string_view kFolderName = "KALOZuna-";
constexpr std::string_view kSocketName = "pipe";
// Which process made the folder: "<pid> <start time> <pid namespace>".
constexpr std::string_view kRecordName = "broker";

std::string folderFor(const std::string& key) {
  return std::string(kTempFolder) + "/" + std::string(kFolderName) + key;
}

std::string describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A folder only `owner` can enter or change.
bool privateFolder(const struct stat& info, unsigned owner) {
  return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == 0700;
}

std::optional<std::string> pidNamespace() {
  std::error_code error;
  std::filesystem::path link = std::filesystem::read_symlink("/proc/self/ns/pid", error);
  if (error || link.empty()) return std::nullopt;
  return link.string();
}

// The start time of a process in clock ticks since boot (the 22nd field of
// its stat line, at `path`). Gone: the process does not exist; Unknown: it
// could not be read.
enum class StartTime { Known, Gone, Unknown };
StartTime startTimeAt(const std::string& path, std::string& ticks) {
  Handle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT || errno == ESRCH ? StartTime::Gone : StartTime::Unknown;
  char buffer[1024];
  const ssize_t n = ::read(file.native(), buffer, sizeof buffer - 1);
  if (n <= 0) return n == 0 || errno == ESRCH ? StartTime::Gone : StartTime::Unknown;
  const std::string line(buffer, static_cast<std::size_t>(n));
  // pid (name) state ppid ...: the name may hold anything, so count after ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return StartTime::Unknown;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (rest >> field); ++index) {
    if (index == 22) {
      ticks = field;
      return StartTime::Known;
    }
  }
  return StartTime::Unknown;
}

StartTime startTimeOf(int pid, std::string& ticks) {
  return startTimeAt("/proc/" + std::to_string(pid) + "/stat", ticks);
}

std::optional<std::string> ownRecord() {
  std::string ticks;
  std::optional<std::string> space = pidNamespace();
  // /proc/self is this process even where /proc shows another PID namespace.
  if (!space || startTimeAt("/proc/self/stat", ticks) != StartTime::Known) return std::nullopt;
  return std::to_string(::getpid()) + " " + ticks + " " + *space + "\n";
}

// True only when the record names a process of this PID namespace that is
// certainly gone: no process has its id, or one with a later start does.
bool recordsEndedProcess(const std::string& record) {
  std::istringstream fields(record);
  long long pid = 0;
  std::string ticks, space, extra;
  if (!(fields >> pid >> ticks >> space) || (fields >> extra) || pid <= 0 || pid > INT32_MAX) return false;
  if (pidNamespace() != space) return false;  // another namespace's ids mean nothing here
  std::string now;
  switch (startTimeOf(static_cast<int>(pid), now)) {
    case StartTime::Gone: return true;
    case StartTime::Known: return now != ticks;
    case StartTime::Unknown: return false;
  }
  return false;
}

// The names in folder `dir`, without "." and "..".
std::optional<std::set<std::string>> entriesOf(int dir) {
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::set<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(listing);
  return names;
}

std::optional<std::string> readRecord(int dir) {
  Handle file(::openat(dir, std::string(kRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.native(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  char buffer[256];
  const ssize_t n = ::read(file.native(), buffer, sizeof buffer);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Removes the folder `name` in /tmp (open as `temp`) when it is a stale
// pipe folder of this user.
bool removeWhenStale(int temp, const std::string& name) {
  Handle dir(::openat(temp, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!dir.valid() || ::fstat(dir.native(), &info) != 0 || !privateFolder(info, ::geteuid())) return false;
  std::optional<std::set<std::string>> names = entriesOf(dir.native());
  const std::string socketName(kSocketName), recordName(kRecordName);
  if (!names || !names->count(recordName) || !std::all_of(names->begin(), names->end(), [&](const std::string& n) {
        return n == socketName || n == recordName;
      })) {
    return false;
  }
  std::optional<std::string> record = readRecord(dir.native());
  if (!record || !recordsEndedProcess(*record)) return false;
  if (names->count(socketName)) {
    struct stat socketInfo {};
    if (::fstatat(dir.native(), socketName.c_str(), &socketInfo, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(socketInfo.st_mode) || ::unlinkat(dir.native(), socketName.c_str(), 0) != 0) {
      return false;
    }
  }
  if (::unlinkat(dir.native(), recordName.c_str(), 0) != 0) return false;
  // The name must still lead to the folder looked at (only its owner can
  // rename it in the sticky /tmp, but say so again).
  struct stat again {};
  if (::fstatat(temp, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != info.st_dev ||
      again.st_ino != info.st_ino) {
    return false;
  }
  return ::unlinkat(temp, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string pipePath(const std::string& key) { return folderFor(key) + "/" + std::string(kSocketName); }

PipeConnection::PipeConnection(Handle handle) : handle_(std::move(handle)), input_(inputStreamFrom(handle_)) {}

PipeConnection::~PipeConnection() {
  input_.reset();
  handle_.reset();
}

bool PipeConnection::send(std::string_view message, std::optional<std::chrono::milliseconds> limit) {
  if (message.empty()) return ::shutdown(handle_.native(), SHUT_WR) == 0;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  // Without blocking, so that a peer that stops reading holds the sender
  // no longer than the limit; the descriptor itself stays blocking for the
  // child it may be handed to.
  while (!message.empty()) {
    ssize_t n = ::send(handle_.native(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      message.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd room{handle_.native(), POLLOUT, 0};
    if (::poll(&room, 1, timeout) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::optional<PeerIdentity> PipeConnection::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(handle_.native(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  return PeerIdentity{credentials.pid, credentials.uid};
}

std::unique_ptr<PipeListener> PipeListener::create(const std::string& key, std::string& error) {
  std::unique_ptr<PipeListener> listener(new PipeListener);
  const std::string folder = folderFor(key);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    error = describe("cannot make the pipe folder");
    return nullptr;
  }
  listener->folder_ = folder;
  Handle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!dir.valid() || ::fstat(dir.native(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      ::fchmod(dir.native(), 0700) != 0) {
    error = "the pipe folder is not ours";
    return nullptr;
  }
  // The record comes before the socket: a folder with a socket always says
  // whose it is.
  std::optional<std::string> record = ownRecord();
  if (!record) {
    error = "cannot tell this process's start";
    return nullptr;
  }
  {
    Handle file(::openat(dir.native(), std::string(kRecordName).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      error = describe("cannot record the pipe's owner");
      return nullptr;
    }
    listener->record_ = folder + "/" + std::string(kRecordName);
    if (!writeAll(file, *record)) {
      error = describe("cannot record the pipe's owner");
      return nullptr;
    }
  }
  const std::string path = pipePath(key);
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    error = "pipe path too long";
    return nullptr;
  }
  listener->socket_ = Handle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->socket_) {
    error = describe("cannot make the pipe");
    return nullptr;
  }
  if (::bind(listener->socket_.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = describe("cannot bind the pipe");
    return nullptr;
  }
  listener->path_ = path;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener->socket_.native(), 4) != 0 || !listener->wake_->ok()) {
    error = describe("cannot open the pipe");
    return nullptr;
  }
  return listener;
}

PipeListener::PipeListener() : wake_(std::make_unique<WakePipe>()) {}

PipeListener::~PipeListener() {
  socket_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!record_.empty()) ::unlink(record_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::unique_ptr<PipeConnection> PipeListener::accept(std::string& error) {
  while (true) {
    pollfd fds[2] = {{socket_.native(), POLLIN, 0}, {wake_->readEnd().native(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = describe("cannot wait for the worker");
      return nullptr;
    }
    if (fds[1].revents & POLLIN) {
      error = "interrupted";
      return nullptr;
    }
    int fd = ::accept4(socket_.native(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      error = describe("cannot accept the worker");
      return nullptr;
    }
    auto connection = std::make_unique<PipeConnection>(Handle(fd));
    // Only this user and root can reach the folder; say so again here.
    std::optional<PeerIdentity> peer = connection->peer();
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
      error = "a foreign user reached the pipe";
      return nullptr;
    }
    return connection;
  }
}

void PipeListener::interrupt() { wake_->wake(); }

std::unique_ptr<PipeConnection> dialPipe(const std::string& key, std::chrono::milliseconds limit, unsigned owner,
                                         std::string& error, bool* foreignListener) {
  if (foreignListener) *foreignListener = false;
  // The folder is checked and held open, and the socket reached through
  // it: a folder put in its place later is never entered.
  Handle folder(::open(folderFor(key).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder.valid() && errno != ENOTDIR && errno != ELOOP) {
    error = describe("cannot reach the broker");
    return nullptr;
  }
  if (!folder.valid() || ::fstat(folder.native(), &info) != 0 || !privateFolder(info, owner)) {
    if (foreignListener) *foreignListener = true;
    error = "the pipe folder is not the broker's";
    return nullptr;
  }
  sockaddr_un address{};
  if (!fillAddress("/proc/self/fd/" + std::to_string(folder.native()) + "/" + std::string(kSocketName), address)) {
    error = "pipe path too long";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Without blocking: a blocking connect to a full backlog waits for room
    // without end instead of reporting the busy pipe.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = describe("cannot make a socket");
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = describe("cannot set up the connection");
        ::close(fd);
        return nullptr;
      }
      return std::make_unique<PipeConnection>(Handle(fd));
    }
    const int failure = errno;
    ::close(fd);
    // A full backlog is the busy pipe of the design; anything else, such as
    // a socket nobody listens on any more, is final.
    if ((failure != EAGAIN && failure != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      errno = failure;
      error = describe("cannot reach the broker");
      return nullptr;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50)));
  }
}

int removeStalePipeFolders() {
  Handle temp(::open(std::string(kTempFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp.valid()) return 0;
  std::optional<std::set<std::string>> names = entriesOf(temp.native());
  if (!names) return 0;
  int removed = 0;
  for (const std::string& name : *names) {
    if (name.rfind(kFolderName, 0) != 0) continue;
    const std::string key = name.substr(kFolderName.size());
    if (key.size() != 32 || key.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    if (removeWhenStale(temp.native(), name)) ++removed;
  }
  return removed;
}

}  // namespace kalo::platform
