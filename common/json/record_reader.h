#pragma once

#include "common/json/strict_json.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
bool matchMembers(const Value& object, std::span<const std::string_view> names,
                  std::span<const Value*> found, UnknownMembers unknown);

// Typed field reads. Each returns false when the value has the wrong JSON
// type; an absent field (null pointer) or a JSON null leaves `out` empty.
bool readString(const Value* value, std::string& out);
bool readBool(const Value* value, bool& out);
// Accepts whole-number literals in the signed 64-bit range only: "1.0" and
// "1e3" are floats, and so of the wrong type.
bool readInt(const Value* value, std::optional<std::int64_t>& out);

// True for a value that is absent or a JSON null.
inline bool isEmpty(const Value* value) { return value == nullptr || value->is_null(); }

}  // namespace kalo::json
