#include "common/json/raw_json.h"

#include "common/json/number_range.h"
#include "common/text.h"

#include <algorithm>

namespace kalo::json {
namespace {

// Checks the text through the parser's events without keeping any of them;
// the parser itself does not recurse, so only the depth bound limits nesting.
class DepthCheck {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit DepthCheck(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return false; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool open() { return ++depth_ <= maxDepth_; }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t maxDepth_;
  std::size_t depth_ = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The scanners below run on text the parser has accepted, so they only find
// boundaries; the bounds checks keep them safe all the same.

// Just past the string that opens at `i`.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return std::min(i + 1, t.size());
}

// Just past the value that starts at `i`.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i;
      }
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

std::string decodeString(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return Value::parse(quoted).get<std::string>();
}

}  // namespace

std::optional<RawValue> RawValue::read(std::string_view text, std::size_t maxDepth) {
  // As in parseStrict: a NUL byte would end the parser's input early, and it
  // would skip a byte-order mark that is no JSON.
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Any number the grammar allows is taken: its text is what is kept.
  const std::optional<InRangeText> inRange = numbersInRange(text);
  const std::string_view checked = inRange ? std::string_view(inRange->text) : text;
  DepthCheck check(maxDepth);
  if (!Value::sax_parse(checked.begin(), checked.end(), &check, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  const std::size_t begin = skipSpace(text, 0);
  std::size_t end = text.size();
  while (end > begin && isSpace(text[end - 1])) --end;
  return RawValue(text.substr(begin, end - begin));
}

std::optional<std::vector<RawMember>> RawValue::members() const {
  if (!isObject()) return std::nullopt;
  std::vector<RawMember> out;
  const std::string_view t = text_;
  std::size_t i = skipSpace(t, 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t nameEnd = skipString(t, i);
    const std::string_view nameText = t.substr(i, nameEnd - i);
    const std::size_t valueBegin = skipSpace(t, skipSpace(t, nameEnd) + 1);  // past the colon
    const std::size_t valueEnd = skipValue(t, valueBegin);
    out.push_back({decodeString(nameText), nameText, RawValue(t.substr(valueBegin, valueEnd - valueBegin))});
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

std::optional<std::vector<RawValue>> RawValue::elements() const {
  if (!isArray()) return std::nullopt;
  std::vector<RawValue> out;
  const std::string_view t = text_;
  std::size_t i = skipSpace(t, 1);
  while (i < t.size() && t[i] != ']') {
    const std::size_t end = skipValue(t, i);
    out.push_back(RawValue(t.substr(i, end - i)));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

std::optional<std::string> RawValue::string() const {
  if (!isString()) return std::nullopt;
  return decodeString(text_);
}

Value RawValue::record() const {
  // The text was checked already; only its repeated names are new here.
  std::optional<Value> document = parseRecord(text_);
  return document ? std::move(*document) : unreadable();
}

bool findMember(std::span<const RawMember> members, std::string_view name, const RawValue*& found) {
  found = nullptr;
  for (const RawMember& member : members) {
    if (member.name != name) continue;
    if (found != nullptr) return false;
    found = &member.value;
  }
  return true;
}

bool matchMembers(std::span<const RawMember> members, std::span<const std::string_view> names,
                  std::span<const RawValue*> found, UnknownMembers unknown) {
  std::fill(found.begin(), found.end(), nullptr);
  for (const RawMember& member : members) {
    std::size_t i = 0;
    while (i < names.size() && !text::equalIgnoringAsciiCase(member.name, names[i])) ++i;
    if (i == names.size()) {
      if (unknown == UnknownMembers::Refuse) return false;
      continue;
    }
    if (found[i] != nullptr) return false;
    found[i] = &member.value;
  }
  return true;
}

}  // namespace kalo::json
