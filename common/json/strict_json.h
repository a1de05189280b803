#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace kalo::json {

// The document model used for reading. Objects are keyed maps: records look
// their fields up by name, so document order is not kept.
using Value = nlohmann::json;

// Reads text that must hold exactly one JSON value, with nothing but JSON
// whitespace around it. Stricter than a plain parse in one way: a member name
// repeated within one object refuses the whole text, because the meaning of a
// repeated name is ambiguous. Numbers keep their lexical kind: an integer
// literal is an integer (exact, signed or unsigned 64-bit), anything with a
// fraction or an exponent, or out of the 64-bit range, is a float. A number
// beyond the range of a double (such as 1E400) refuses the text.
std::optional<Value> parseStrict(std::string_view text);

// Reads the JSON value at the start of `text` under the same rules and
// ignores whatever follows it.
std::optional<Value> parseLeading(std::string_view text);

// As parseStrict, for text that is read as a record whose unnamed members are
// ignored: what only makes a member unreadable does not refuse the text. Such
// a member takes the `unreadable()` marker instead, which no typed read
// accepts, so a record that names the member refuses it and a record that
// ignores it is unaffected. Unreadable are a member whose name is repeated
// and a number the grammar allows but a double cannot hold (such as 1E400,
// whatever field it is read as); a number too small for a double reads as
// zero, as in parseStrict.
std::optional<Value> parseRecord(std::string_view text);

// The value of an unreadable member.
Value unreadable();

}  // namespace kalo::json
