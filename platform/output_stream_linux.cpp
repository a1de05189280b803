/*
 * Writes bytes to a file descriptor so that another thread or a deadline can stop a writer whose
 * reader has stalled. Both factories build the same stream, whose loop waits in poll on the
 * descriptor and the wake pipe together, writes one small piece and starts over. writeAll is the
 * plain path beside it, with neither wake-up nor limit.
 */
#include "platform/output_stream.h"

#include "platform/wakeable_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace kalo::platform {
namespace {

// Waits for room on the descriptor or for the wake pipe, then writes
// at most one pipe buffer page: once poll reports room, a write that small
// does not block on a pipe.
class DescriptorOutput final : public detail::WakeableOutput {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

 private:
  Status writeUntil(std::string_view bytes, detail::Deadline deadline) override {
    while (!bytes.empty()) {
      if (interrupted_.load()) return Status::Interrupted;
      int timeout = -1;
      if (deadline) {
        // Rounding up makes 0.3 ms left a wait of 1 ms; rounding down would give 0 and report the
        // timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Status::TimedOut;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.readEnd().native(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Status::Failed;
      }
      if (ready == 0) continue;  // the deadline is checked above
      // An interrupt is looked at before room on the descriptor, so it wins when both are ready.
      if (interrupted_.load() || (fds[1].revents & POLLIN)) return Status::Interrupted;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Status::Failed;
      if (!(fds[0].revents & (POLLOUT | POLLHUP))) continue;
      // 10000 bytes go out as 4096, 4096 and 1808, with a fresh poll before each piece; a short
      // write just leaves more for the next round.
      ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), kPage));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::Failed;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::Written;
  }

  static constexpr std::size_t kPage = 4096;
  int fd_;
};

}  // namespace

std::unique_ptr<OutputStream> outputStreamTo(const Handle& handle) {
  return std::make_unique<DescriptorOutput>(handle.native());
}

std::unique_ptr<OutputStream> standardOutput() { return std::make_unique<DescriptorOutput>(STDOUT_FILENO); }

bool writeAll(const Handle& handle, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(handle.native(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kalo::platform
