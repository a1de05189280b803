/*
 * Turns a parsed JSON object into typed record fields. matchMembers first pairs members with field
 * names, and the read functions then convert the pointers it found, taking null pointers as absent
 * fields. Those pointers lead into the object, which must outlive them.
 */
#include "common/json/record_reader.h"

#include "common/text.h"

#include <algorithm>
#include <limits>

namespace kalo::json {
bool matchMembers(const Value& object, std::span<const std::string_view> names, std::span<const Value*> found,
                  UnknownMembers unknown) {
  std::fill(found.begin(), found.end(), nullptr);
  if (object.is_null()) return true;
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    std::size_t i = 0;
    while (i < names.size() && !text::equalIgnoringAsciiCase(key, names[i])) ++i;
    // Reaching names.size() means that no field name matched.
    if (i == names.size()) {
      if (unknown == UnknownMembers::Refuse) return false;
      continue;
    }
    if (found[i] != nullptr) return false;
    found[i] = &value;
  }
  return true;
}

bool readString(const Value* value, std::string& out) {
  out.clear();
  if (isEmpty(value)) return true;
  // A value made by unreadable() is not null, so it fails here and in the other reads as a wrong
  // type.
  if (!value->is_string()) return false;
  out = value->get_ref<const Value::string_t&>();
  return true;
}

bool readBool(const Value* value, bool& out) {
  out = false;
  if (isEmpty(value)) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool readInt(const Value* value, std::optional<std::int64_t>& out) {
  out.reset();
  if (isEmpty(value)) return true;
  // Unsigned goes first because is_number_integer is also true for unsigned values:
  // 9223372036854775808 must be refused here, not converted to a negative number.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return true;
  }
  return false;
}

bool readIntOrZero(const Value* value, std::int64_t& out) {
  std::optional<std::int64_t> n;
  // On failure `out` keeps its old value, unlike in readInt, which clears it first.
  if (!readInt(value, n)) return false;
  out = n.value_or(0);
  return true;
}

}  // namespace kalo::json
