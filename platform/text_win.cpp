/*
 * Each conversion asks the system for the length first, then fills a string of exactly that size;
 * the strict variant validates, then reuses the lenient one.
 */
#include "platform/text_win.h"

#include <windows.h>

namespace kalo::platform::win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // With an explicit size no terminator is counted: "é", two bytes, measures as one unit.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::wstring> widenExact(std::string_view text) {
  // The system call fails on a zero length, which below would read as invalid UTF-8.
  if (text.empty()) return std::wstring{};
  const int size = static_cast<int>(text.size());
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0) <= 0) return std::nullopt;
  return widen(text);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// The code is per thread and later calls may overwrite it, so call this right after the failure.
std::string lastError(const char* what) { return std::string(what) + ": error " + std::to_string(::GetLastError()); }

}  // namespace kalo::platform::win
