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
// fraction or an exponent, or out of the 64-bit range, is a float.
std::optional<Value> parseStrict(std::string_view text);

// Reads the JSON value at the start of `text` under the same rules and
// ignores whatever follows it.
std::optional<Value> parseLeading(std::string_view text);

// As parseStrict, for text that is read as a record whose unnamed members are
// ignored: a repeated member name does not refuse the text. The member takes
// the `ambiguous()` marker instead, which no typed read accepts, so a record
// that names the member refuses it and a record that ignores it is unaffected.
std::optional<Value> parseRecord(std::string_view text);

// The value of a member whose name was repeated.
Value ambiguous();

}  // namespace kalo::json
