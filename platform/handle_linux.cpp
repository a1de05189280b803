#include "platform/handle.h"

#include <unistd.h>

namespace kalo::platform {

void Handle::reset() noexcept {
  // Not retried on EINTR: Linux releases the descriptor either way.
  if (valid()) ::close(release());
}

}  // namespace kalo::platform
