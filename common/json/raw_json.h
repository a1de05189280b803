#pragma once

#include "common/json/record_reader.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::json {

struct RawMember;

// A JSON value kept as its exact text. The whole text is checked once, with
// a bound on its nesting, and is then taken apart one level at a time
// without building a document, so members that are only passed on keep
// their bytes (key order, number spelling, white space) and a deeply nested
// member costs no recursion. A RawValue views the text it was read from,
// which must outlive it.
class RawValue {
 public:
  // Checks that `text` holds exactly one JSON value with nothing but JSON
  // white space around it, inside at most `maxDepth` arrays and objects (the
  // outermost counts as one). Repeated member names are not looked at here,
  // and a number may have any size the grammar allows.
  static std::optional<RawValue> read(std::string_view text, std::size_t maxDepth);

  // The value's text, without surrounding white space.
  std::string_view text() const { return text_; }

  bool isObject() const { return text_.front() == '{'; }
  bool isArray() const { return text_.front() == '['; }
  bool isString() const { return text_.front() == '"'; }
  bool isNull() const { return text_.front() == 'n'; }

  // The members of an object in document order, repeated names included;
  // nothing when the value is not an object.
  std::optional<std::vector<RawMember>> members() const;
  // The elements of a list; nothing when the value is not a list.
  std::optional<std::vector<RawValue>> elements() const;
  // The decoded text of a string; nothing when the value is not a string.
  std::optional<std::string> string() const;
  // The value as a document for record reads (see parseRecord).
  Value record() const;

 private:
  explicit RawValue(std::string_view text) : text_(text) {}
  std::string_view text_;  // a whole value of text that has been checked
};

struct RawMember {
  std::string name;           // decoded
  std::string_view nameText;  // as written, with its quotes
  RawValue value;
};

// Finds the member named exactly `name`: `found` is null when there is none.
// False when the name is repeated, since which value it means is ambiguous.
bool findMember(std::span<const RawMember> members, std::string_view name, const RawValue*& found);

// matchMembers over raw members: names match without regard to ASCII case,
// and two members for one field fail.
bool matchMembers(std::span<const RawMember> members, std::span<const std::string_view> names,
                  std::span<const RawValue*> found, UnknownMembers unknown);

}  // namespace kalo::json
