/*
 * CloseHandle gets what release() returns, so a second reset() closes nothing.
 */
#include "platform/handle.h"

#include <windows.h>

namespace kalo::platform {

void Handle::reset() noexcept {
  if (valid()) ::CloseHandle(release());
}

}  // namespace kalo::platform
