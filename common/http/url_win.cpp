/*
 * Splits and rewrites URLs with WinHttpCrackUrl, which works on UTF-16. Text is widened on the way
 * in, cracked into pointers into that wide copy, and narrowed back to UTF-8 on the way out. Both
 * public functions start from a successful Cracked::parse, since the other members of Cracked read
 * the pointers it sets.
 */
#include "common/http/url.h"

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <string_view>

namespace kalo::http {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures. Malformed UTF-8 gives length 0 and so an empty result, which
  // Cracked::parse refuses.
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// The parts of an absolute URL as WinHTTP splits it, pointing into `wide`.
struct Cracked {
  // `parts` points into this buffer, so it must stay unchanged and in place while those pointers
  // are used.
  std::wstring wide;
  URL_COMPONENTS parts{};
  bool parse(const std::string& url) {
    wide = widen(url);
    if (wide.empty()) return false;
    parts.dwStructSize = sizeof parts;
    // A non-zero length with a null pointer asks WinHTTP for a pointer into `wide` instead of a
    // copy.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    return ::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) && parts.dwHostNameLength > 0;
  }
  std::wstring_view host() const { return {parts.lpszHostName, parts.dwHostNameLength}; }
  // The port was written out: a colon follows the host in the authority.
  bool explicitPort() const {
    const wchar_t* after = parts.lpszHostName + parts.dwHostNameLength;
    // Reading at the very end of `wide` meets its terminating null. The second test covers a
    // bracketed IPv6 host whose view stops before the bracket.
    return *after == L':' || (*after == L']' && after[1] == L':');
  }
};

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  Cracked cracked;
  if (!cracked.parse(url)) return std::nullopt;
  UrlParts parts;
  parts.scheme = narrow({cracked.parts.lpszScheme, cracked.parts.dwSchemeLength});
  for (char& c : parts.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  parts.host = narrow(cracked.host());
  parts.hasPort = cracked.explicitPort();
  parts.hasUserInfo = cracked.parts.dwUserNameLength > 0 || cracked.parts.dwPasswordLength > 0;
  return parts;
}

std::optional<std::string> withHost(const std::string& url, const std::string& host) {
  Cracked cracked;
  if (!cracked.parse(url) || host.empty()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(cracked.parts.lpszHostName - cracked.wide.c_str());
  std::wstring replaced = cracked.wide;
  replaced.replace(start, cracked.parts.dwHostNameLength, widen(host));
  return narrow(replaced);
}

}  // namespace kalo::http
