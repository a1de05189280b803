#include "platform/output_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kalo::platform {
namespace {

// Waits for room on the descriptor and on a private wake pipe, then writes
// at most one pipe buffer page: once poll reports room, a write that small
// does not block on a pipe.
class DescriptorOutput final : public OutputStream {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~DescriptorOutput() override {
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }

  Status write(std::string_view bytes) override {
    if (wake_[0] < 0) return Status::Failed;
    while (!bytes.empty()) {
      if (interrupted_.load()) return Status::Interrupted;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Status::Failed;
      }
      if (interrupted_.load() || (fds[1].revents & POLLIN)) return Status::Interrupted;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Status::Failed;
      if (!(fds[0].revents & (POLLOUT | POLLHUP))) continue;
      ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), kPage));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::Failed;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::Written;
  }

  void interrupt() override {
    interrupted_.store(true);
    if (wake_[1] >= 0) {
      char byte = 1;
      [[maybe_unused]] ssize_t r = ::write(wake_[1], &byte, 1);
    }
  }

 private:
  static constexpr std::size_t kPage = 4096;
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<OutputStream> outputToDescriptor(int fd) { return std::make_unique<DescriptorOutput>(fd); }

}  // namespace kalo::platform
