/*
 * Fills a string from getrandom, looping because a large request may be cut short or interrupted;
 * a count of 0 gives an empty string.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>
#include <cerrno>

namespace kalo::platform {

std::optional<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace kalo::platform
