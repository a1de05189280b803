#include "common/http/http_date.h"

#include <curl/curl.h>

#include <string>

namespace kalo::http {

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);  // curl reads up to a NUL
  const time_t seconds = curl_getdate(copy.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace kalo::http
