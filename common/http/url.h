#pragma once

#include <optional>
#include <string>

namespace kalo::http {

struct UrlParts {
  std::string scheme;
  std::string host;
  bool hasPort = false;
  bool hasUserInfo = false;
};

// Splits an absolute URL; nothing when it does not parse.
std::optional<UrlParts> parseUrl(const std::string& url);
// The URL with its host replaced.
std::optional<std::string> withHost(const std::string& url, const std::string& host);

}  // namespace kalo::http
