#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kalo::platform {

// `count` bytes from the system's cryptographic random source.
std::optional<std::string> randomBytes(std::size_t count);

}  // namespace kalo::platform
