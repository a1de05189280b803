#include "app/core/api/api_request.h"

#include "common/text.h"

#include <algorithm>

namespace kalo::app {

std::optional<std::string> headerValue(const std::vector<http::Header>& headers, std::string_view name) {
  for (const http::Header& header : headers) {
    if (text::equalIgnoringAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

RepeatedHeaderError::RepeatedHeaderError(std::string_view name)
    : std::runtime_error("The answer carries the header " + std::string(name) + " more than once") {}

std::optional<std::string> singleHeaderValue(const std::vector<http::Header>& headers, std::string_view name) {
  std::optional<std::string> value;
  for (const http::Header& header : headers) {
    if (!text::equalIgnoringAsciiCase(header.name, name)) continue;
    if (value) throw RepeatedHeaderError(name);
    value = header.value;
  }
  return value;
}

void setHeader(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [name](const http::Header& h) { return text::equalIgnoringAsciiCase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace kalo::app
