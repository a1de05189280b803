#pragma once

#include "common/json/strict_json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::json {

// What to do with an object member that names none of a record's fields.
enum class UnknownMembers { Refuse, Ignore };

// Matches the members of `object` to the record field `names`, without regard
// to ASCII letter case (only ASCII: field names are ASCII, and a non-ASCII
// look-alike such as the Kelvin sign never matches). On success `found[i]` points at the value named
// `names[i]`, or is null when the object has no such member. Fails when
// `object` is not an object, when two members name the same field (for
// example "token" and "Token"), or on an unknown member that is refused.
// A JSON null in place of the object matches nothing and succeeds.
bool matchMembers(const Value& object, std::span<const std::string_view> names, std::span<const Value*> found,
                  UnknownMembers unknown);

// Typed field reads. Each returns false when the value has the wrong JSON
// type; an absent field (null pointer) or a JSON null leaves `out` empty.
bool readString(const Value* value, std::string& out);
bool readBool(const Value* value, bool& out);
// Accepts whole-number literals in the signed 64-bit range only: "1.0" and
// "1e3" are floats, and so of the wrong type.
bool readInt(const Value* value, std::optional<std::int64_t>& out);

// As readInt, with 0 for an absent field or a JSON null.
bool readIntOrZero(const Value* value, std::int64_t& out);

// True for a value that is absent or a JSON null.
inline bool isEmpty(const Value* value) { return value == nullptr || value->is_null(); }

// Reads a list field element by element with `decode(const Value&, T&)`.
// False when the value is not a list or an element does not decode; an
// absent field or a JSON null reads as an empty list.
template <typename T, typename Decode>
bool readList(const Value* value, std::vector<T>& out, Decode decode) {
  out.clear();
  if (isEmpty(value)) return true;
  if (!value->is_array()) return false;
  out.resize(value->size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!decode((*value)[i], out[i])) return false;
  }
  return true;
}

}  // namespace kalo::json
