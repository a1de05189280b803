#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// The app's reading of JSON it passes on or compares: the engine's frames and
// the service's connection profiles keep their key order and exact integers.
namespace kalo::app {

using Json = nlohmann::ordered_json;

// An integer literal within the signed 64-bit range; floats (1.0, 1e3) and
// larger literals are none.
inline std::optional<std::int64_t> exactInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The member `key` of an object, or nullptr when `value` is no object or
// lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The member as a text, or none when absent or of another type.
inline std::optional<std::string> textMember(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member as an integer (exactInteger), or none.
inline std::optional<std::int64_t> integerMember(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m == nullptr ? std::nullopt : exactInteger(*m);
}

// Text decoded as one JSON value, or none when it is not JSON.
inline std::optional<Json> decodeJson(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Text decoded as decodeJson does, except that a number literal beyond the
// range of a double (1E400), which the grammar allows, does not refuse the
// text. Such a literal is held as its spelling in a value of no JSON type, so
// that reading it as a number, a text or anything else fails as a value of
// the wrong type would, and encodeJson writes it back as it came. For
// documents the app passes on (connection profiles), which keep their bytes.
std::optional<Json> decodeKeepingNumbers(std::string_view text);

// Compact JSON text; texts that are not valid UTF-8 have their bad bytes
// replaced rather than failing. Literals kept by decodeKeepingNumbers are
// written as they were read.
std::string encodeJson(const Json& value);

}  // namespace kalo::app
