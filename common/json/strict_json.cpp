#include "common/json/strict_json.h"

#include "common/json/number_range.h"

#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kalo::json {
namespace {

// Builds the document from parser events. A repeated member name refuses the
// text, or, when repeats are only marked, turns that member into the marker.
// The numbers listed as replaced (counted in the order the parser meets
// numbers) become the marker too.
class StrictBuilder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  StrictBuilder(bool markRepeats, std::span<const std::size_t> replaced)
      : markRepeats_(markRepeats), replaced_(replaced) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return number(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return number(Value(v)); }
  bool number_float(Value::number_float_t v, const string_t&) { return number(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }  // not produced by the text format

  bool start_object(std::size_t) {
    Value* object = place(Value(Value::value_t::object));
    if (object == nullptr) return false;
    stack_.emplace_back(object);
    return true;
  }

  bool key(string_t& name) {
    Open& top = stack_.back();
    // Small objects are checked by lookup in the map itself; large ones also
    // keep a hash set so that a hostile object of many members stays linear.
    bool repeated;
    if (top.value->size() < kSetThreshold) {
      repeated = top.value->contains(name);
    } else {
      if (top.names.empty()) {
        for (const auto& member : top.value->items()) top.names.insert(member.key());
      }
      repeated = !top.names.insert(name).second;
    }
    if (repeated && !markRepeats_) return false;
    top.pendingRepeat = repeated;
    top.pendingKey = std::move(name);
    return true;
  }

  bool end_object() {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    Value* array = place(Value(Value::value_t::array));
    if (array == nullptr) return false;
    stack_.emplace_back(array);
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Value take() { return std::move(root_); }

 private:
  static constexpr std::size_t kSetThreshold = 32;

  struct Open {
    explicit Open(Value* v) : value(v) {}
    Value* value;
    std::string pendingKey;
    bool pendingRepeat = false;
    std::unordered_set<std::string> names;
    // Takes the value of a repeated member, which is read and then dropped.
    // Held by pointer so that it stays put while the stack grows.
    std::unique_ptr<Value> discard;
  };

  bool put(Value&& v) { return place(std::move(v)) != nullptr; }

  bool number(Value&& v) {
    const bool replaced = nextReplaced_ < replaced_.size() && replaced_[nextReplaced_] == numbers_;
    ++numbers_;
    if (!replaced) return put(std::move(v));
    ++nextReplaced_;
    return put(unreadable());
  }

  // Puts a value where the parser is: the root, the next array element, or
  // the member named by the last key. Returns where it was stored.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    auto& members = top.value->get_ref<Value::object_t&>();
    if (top.pendingRepeat) {
      members[top.pendingKey] = unreadable();
      top.discard = std::make_unique<Value>(std::move(v));
      return top.discard.get();
    }
    auto [it, inserted] = members.emplace(std::move(top.pendingKey), std::move(v));
    return inserted ? &it->second : nullptr;
  }

  const bool markRepeats_;
  const std::span<const std::size_t> replaced_;
  std::size_t numbers_ = 0;       // numbers met so far
  std::size_t nextReplaced_ = 0;  // the first entry of replaced_ not yet met
  Value root_;
  std::vector<Open> stack_;
};

enum class Mode {
  Strict,  // a repeated name or a number beyond the range of a double refuses the text
  Record,  // both only make the member they are in unreadable
};

std::optional<Value> parse(std::string_view text, bool whole, Mode mode = Mode::Strict) {
  // The parser would skip a leading UTF-8 byte-order mark, which is neither
  // JSON nor whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::optional<InRangeText> inRange = mode == Mode::Record ? numbersInRange(text) : std::nullopt;
  const std::string_view parsed = inRange ? std::string_view(inRange->text) : text;
  StrictBuilder builder(mode == Mode::Record, inRange ? std::span(inRange->replaced) : std::span<const std::size_t>());
  if (!Value::sax_parse(parsed.begin(), parsed.end(), &builder, nlohmann::json::input_format_t::json, whole)) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace

std::optional<Value> parseStrict(std::string_view text) {
  // A raw NUL byte is never valid JSON, and the parser takes it for the end of
  // the input, which would let trailing bytes after it pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return parse(text, true);
}

std::optional<Value> parseLeading(std::string_view text) { return parse(text, false); }

std::optional<Value> parseRecord(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return parse(text, true, Mode::Record);
}

Value unreadable() { return Value(Value::value_t::discarded); }

}  // namespace kalo::json
