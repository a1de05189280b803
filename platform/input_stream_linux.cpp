#include "platform/input_stream.h"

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

// Waits on the descriptor and on a wake pipe, so that interrupt() wakes the
// poll without touching the descriptor itself.
class DescriptorInput final : public detail::WakeableInput {
 public:
  explicit DescriptorInput(int fd) : fd_(fd) {}

 private:
  Status readUntil(char* buffer, std::size_t size, std::size_t& got, detail::Deadline deadline) override {
    while (true) {
      if (interrupted_.load()) return Status::Interrupted;
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Status::TimedOut;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.readEnd().native(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Failed;
      }
      if (n == 0) continue;  // the deadline is checked above
      if (interrupted_.load() || (fds[1].revents & POLLIN)) return Status::Interrupted;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(fd_, buffer, size);
        if (r > 0) {
          got = static_cast<std::size_t>(r);
          return Status::Data;
        }
        if (r == 0) return Status::End;
        if (errno == EINTR || errno == EAGAIN) continue;
        // A socket closed by its peer with bytes still unread reports a
        // reset once: the peer has gone, which is the end of this input.
        if (errno == ECONNRESET) return Status::End;
        return Status::Failed;
      }
      if (fds[0].revents & POLLNVAL) return Status::Failed;
    }
  }

  int fd_;
};

}  // namespace

std::unique_ptr<InputStream> inputStreamFrom(const Handle& handle) {
  return std::make_unique<DescriptorInput>(handle.native());
}

std::unique_ptr<InputStream> standardInput() { return std::make_unique<DescriptorInput>(STDIN_FILENO); }

}  // namespace kalo::platform
