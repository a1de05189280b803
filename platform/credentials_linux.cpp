#include "platform/credentials.h"

#include <unistd.h>
#include <cstdlib>
#include <string_view>

namespace kalo::platform {

int ownProcessId() { return static_cast<int>(::getpid()); }

int parentProcessId() { return static_cast<int>(::getppid()); }

std::optional<unsigned> elevatingUser() {
  // pkexec sets the variable itself, from the caller it authenticated, and
  // clears the rest of the environment.
  const char* named = std::getenv("PKEXEC_UID");
  if (named == nullptr) return static_cast<unsigned>(::getuid());
  const std::string_view text(named);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long long value = 0;
  for (char digit : text) value = value * 10 + static_cast<unsigned>(digit - '0');
  if (value >= 0xffffffffull) return std::nullopt;  // (uid_t)-1 is no user
  return static_cast<unsigned>(value);
}

}  // namespace kalo::platform
