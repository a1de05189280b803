/*
 * Reads and writes JSON so that number literals too large for a double survive the round trip.
 * decodeKeepingNumbers parses a text in which they are replaced and puts each original spelling
 * back as a binary value; encodeJson writes the bytes of such a value bare.
 */
#include "app/core/json/json_values.h"

#include "common/json/number_range.h"

namespace kalo::app {

namespace {

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Containers are walked here, one call per nesting level, because dump would write a binary value
// inside them as an object listing its bytes instead of as the literal.
void encodeInto(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Made a Json string, the key gets its quotes and escapes from the same dump as other
        // texts.
        out += dumped(Json(key));
        out += ':';
        encodeInto(item, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        encodeInto(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::binary: {  // a literal kept by decodeKeepingNumbers
      const Json::binary_t& spelled = value.get_binary();
      out.append(spelled.begin(), spelled.end());
      return;
    }
    default: out += dumped(value);
  }
}

}  // namespace

std::optional<Json> decodeKeepingNumbers(std::string_view text) {
  const std::optional<json::InRangeText> inRange = json::numbersInRange(text);
  if (!inRange) return decodeJson(text);
  // The parser reports values in document order, so its number events meet
  // the replaced literals in the order they were counted.
  std::size_t numbers = 0;
  std::size_t next = 0;
  // Here numbers counts the number values met and next the literals restored. If replaced holds
  // just 1, then of three numbers in an array the second becomes binary and the others stay.
  // Returning true keeps the value in the result.
  const Json::parser_callback_t restore = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::value || !parsed.is_number()) return true;
    if (next < inRange->replaced.size() && inRange->replaced[next] == numbers) {
      const std::string& spelled = inRange->spelled[next++];
      parsed = Json::binary(Json::binary_t::container_type(spelled.begin(), spelled.end()));
    }
    ++numbers;
    return true;
  };
  Json value = Json::parse(inRange->text, restore, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string encodeJson(const Json& value) {
  std::string out;
  encodeInto(value, out);
  return out;
}

}  // namespace kalo::app
