#pragma once

// UTF-8 inside, UTF-16 at the system's interfaces: the conversions the
// Windows implementations of this layer share. Only *_win.cpp files
// include this header.
#include <optional>
#include <string>
#include <string_view>

namespace kalo::platform::win {

// Invalid UTF-8 or UTF-16 is replaced by U+FFFD rather than refused: a
// name that does not convert cannot match any name it is compared with.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// Nothing when `text` is not UTF-8: for text whose meaning a replaced byte
// would change.
std::optional<std::wstring> widenExact(std::string_view text);

// The system's message-free description of the last error: its number.
std::string lastError(const char* what);

}  // namespace kalo::platform::win
