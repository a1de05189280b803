#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kalo::http {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms curl
// reads) in whole seconds since the epoch; none when it does not parse.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace kalo::http
