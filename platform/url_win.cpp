#include "common/http/url.h"
#include "platform/text_win.h"

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The Windows form of the URL reader: WinHTTP splits the URL, as it does
// for the requests themselves.
namespace kalo::http {
namespace {

using platform::win::narrow;

// The parts of an absolute URL as WinHTTP splits it, pointing into `wide`.
struct Cracked {
  std::wstring wide;
  URL_COMPONENTS parts{};
  bool parse(const std::string& url) {
    // Text that is not UTF-8 is no URL.
    std::optional<std::wstring> converted = platform::win::widenExact(url);
    if (!converted || converted->empty()) return false;
    wide = std::move(*converted);
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    return ::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) && parts.dwHostNameLength > 0;
  }
  std::wstring_view host() const { return {parts.lpszHostName, parts.dwHostNameLength}; }
  // The port was written out: a colon follows the host in the authority.
  bool explicitPort() const {
    const wchar_t* after = parts.lpszHostName + parts.dwHostNameLength;
    return *after == L':' || (*after == L']' && after[1] == L':');
  }
};

// A host name or a bracketed IPv6 address, nothing that would end the
// authority: WinHTTP would take "a/b" as host "a" and path "/b".
bool plainHost(std::string_view host) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return !host.empty();
}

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
  if (!plainHost(host) || !cracked.parse(url)) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(cracked.parts.lpszHostName - cracked.wide.c_str());
  std::wstring replaced = cracked.wide;
  replaced.replace(start, cracked.parts.dwHostNameLength, platform::win::widen(host));
  return narrow(replaced);
}

}  // namespace kalo::http
