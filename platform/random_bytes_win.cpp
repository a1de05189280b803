/*
 * Fills a string from the system's preferred generator piece by piece; one failed piece discards
 * the whole result.
 */
#include "platform/random_bytes.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

namespace kalo::platform {

std::optional<std::string> randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // ULONG has 32 bits, so the cap keeps the cast lossless: 2,500,000 bytes take 1,048,576 twice,
    // then 402,848.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return std::nullopt;
    }
    filled += chunk;
  }
  return bytes;
}

}  // namespace kalo::platform
