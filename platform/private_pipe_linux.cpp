#include "platform/private_pipe.h"

#include "platform/wake_pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kalo::platform {
namespace {

// A Unix stream socket in a folder of its own under /tmp. The folder is
// made fresh with mode 0700, so only its owner (and root) can reach the
// socket; the key in its name is random, so nobody can prepare it.
constexpr std::string_view kFolderPrefix = "/tmp/KALOZuna-";
constexpr std::string_view kSocketName = "/pipe";

std::string folderFor(const std::string& key) { return std::string(kFolderPrefix) + key; }

std::string describe(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string pipePath(const std::string& key) { return folderFor(key) + std::string(kSocketName); }

PipeConnection::PipeConnection(int fd) : fd_(fd), input_(inputFromDescriptor(fd)) {}

PipeConnection::~PipeConnection() {
  input_.reset();
  ::close(fd_);
}

bool PipeConnection::send(std::string_view message) {
  if (message.empty()) return ::shutdown(fd_, SHUT_WR) == 0;
  while (!message.empty()) {
    ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<PeerIdentity> PipeConnection::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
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
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      ::chmod(folder.c_str(), 0700) != 0) {
    error = "the pipe folder is not ours";
    return nullptr;
  }
  const std::string path = pipePath(key);
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    error = "pipe path too long";
    return nullptr;
  }
  listener->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->fd_ < 0) {
    error = describe("cannot make the pipe");
    return nullptr;
  }
  if (::bind(listener->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = describe("cannot bind the pipe");
    return nullptr;
  }
  listener->path_ = path;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener->fd_, 4) != 0 || !listener->wake_->ok()) {
    error = describe("cannot open the pipe");
    return nullptr;
  }
  return listener;
}

PipeListener::PipeListener() : wake_(std::make_unique<WakePipe>()) {}

PipeListener::~PipeListener() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::unique_ptr<PipeConnection> PipeListener::accept(std::string& error) {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->readEnd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = describe("cannot wait for the worker");
      return nullptr;
    }
    if (fds[1].revents & POLLIN) {
      error = "interrupted";
      return nullptr;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      error = describe("cannot accept the worker");
      return nullptr;
    }
    auto connection = std::make_unique<PipeConnection>(fd);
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

std::unique_ptr<PipeConnection> dialPipe(const std::string& key, std::chrono::milliseconds limit, std::string& error) {
  sockaddr_un address{};
  if (!fillAddress(pipePath(key), address)) {
    error = "pipe path too long";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = describe("cannot make a socket");
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return std::make_unique<PipeConnection>(fd);
    }
    const int failure = errno;
    ::close(fd);
    // A full backlog is the busy pipe of the design; anything else, such as
    // a socket nobody listens on any more, is final.
    if ((failure != EAGAIN && failure != EINTR) ||
        std::chrono::steady_clock::now() >= deadline) {
      errno = failure;
      error = describe("cannot reach the broker");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kalo::platform
