#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace kalo::platform {

// A private pipe that wakes a blocked poll from another thread: the waiting
// side polls `readEnd()` beside its own descriptor, `wake` makes it readable.
// Only the platform layer's implementations use it.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  void wake() {
    if (fds_[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kalo::platform
