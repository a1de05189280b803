/*
 * Finds, parses and replaces header fields in a plain list, matching names without regard to ASCII
 * case. Absence and bad form both come back as nullopt, while a repeated header is an error only
 * in singleHeaderValue, which throws. The integer readers take the optional a lookup returns, so
 * the two can be chained directly.
 */
#include "app/core/api/api_request.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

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
    // Presence counts, not content: two fields with equal values, or an empty first one, still
    // throw.
    if (value) throw RepeatedHeaderError(name);
    value = header.value;
  }
  return value;
}

std::optional<std::int64_t> headerInteger(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars takes a minus but no plus, so the plus comes off here. The digit check keeps "+-5"
  // from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "12s" parses as 12 but stops early and gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> headerIntegerSaturating(const std::optional<std::string>& value) {
  if (std::optional<std::int64_t> n = headerInteger(value)) return n;
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // "99999999999999999999" is all digits and gives 9223372036854775807; the same digits after a
  // minus give none.
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()) : std::nullopt;
}

void setHeader(std::vector<http::Header>& headers, std::string_view name, std::string value) {
  // The new field goes to the end of the list, wherever the old ones stood.
  std::erase_if(headers, [name](const http::Header& h) { return text::equalIgnoringAsciiCase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace kalo::app
