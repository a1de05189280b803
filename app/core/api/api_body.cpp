/*
 * Turns the bytes of an answer into typed readers over one parsed JSON tree. readApiObject and
 * readApiArray check the nesting, parse strictly and check the root's type; from there the readers
 * step down the tree. Each reader holds a shared pointer to the whole tree, a raw pointer to its
 * own node and the path to that node. The tree is const after parsing, so the raw pointers stay
 * valid while the shared pointer is held. Typed reads on an object go through require or find to
 * ApiValue, which checks the type and throws with the path on a mismatch.
 */
#include "app/core/api/api_body.h"

#include "common/json/strict_json.h"

#include <limits>
#include <utility>

namespace kalo::app {
namespace {

using json::Value;

// The place a message names: the path, or "body" for the whole body.
std::string where(const std::string& path) { return path.empty() ? std::string("body") : path; }

// The root has an empty path and adds no dot: "id" stays "id" there, while under "account" it
// becomes "account.id".
std::string memberPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// In a bare list the parent is empty, so its third element is "[2]" and that element's member is
// "[2].name".
std::string elementPath(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// is_number_integer is true for unsigned numbers too, so these must be tested first against the
// upper bound: 9223372036854775807 passes, 9223372036854775808 does not.
bool inInt64(const Value& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// The JSON type of a value, for messages: never the value itself.
const char* typeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::number_integer: return "an integer";
    // Told apart so that a failed integer read does not say "expected an integer, found an
    // integer".
    case Value::value_t::number_unsigned: return inInt64(value) ? "an integer" : "an integer beyond 2^63-1";
    case Value::value_t::number_float: return "a float";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "a list";
    default: return "a value of no JSON type";
  }
}

// Gives for example "routes[2].name: expected a string, found null". As it never returns, callers
// can read the value right after their check.
[[noreturn]] void wrongType(const std::string& path, const char* expected, const Value& found) {
  throw ApiBodyError(where(path) + ": expected " + expected + ", found " + typeName(found));
}

// True when the lists and objects of `text` nest at most `limit` deep. Only
// brackets outside strings count; the parser judges everything else.
bool nestsAtMost(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so in "a\"[" the inner quote does not end the
      // string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The limit itself is allowed: with a limit of 2, "[[1]]" passes and the third opening
      // bracket of "[[[1]]]" fails.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The counter is unsigned, so the depth > 0 test keeps a stray closing bracket from wrapping
      // it and spoiling the count that follows.
      --depth;
    }
  }
  return true;
}

// The depth is checked before parsing, so text nested beyond the limit never reaches the parser.
// The view borrows the bytes of `body`, which outlive the call.
std::shared_ptr<const Value> parseBody(const QByteArray& body) {
  std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
  if (!nestsAtMost(text, kApiBodyMaxDepth)) {
    throw ApiBodyError("body: nested deeper than " + std::to_string(kApiBodyMaxDepth) + " lists and objects");
  }
  std::optional<Value> parsed = json::parseStrict(text);
  if (!parsed) {
    throw ApiBodyError("body: not strict JSON (malformed, more than one value, or a repeated member name)");
  }
  return std::make_shared<const Value>(std::move(*parsed));
}

}  // namespace

ApiValue::ApiValue(std::shared_ptr<const Value> body, const Value* value, std::string path)
    : body_(std::move(body)), value_(value), path_(std::move(path)) {}

bool ApiValue::isNull() const { return value_->is_null(); }
bool ApiValue::isString() const { return value_->is_string(); }
// False for an integer literal beyond the range, for which isNumber is still true.
bool ApiValue::isInteger() const { return inInt64(*value_); }
bool ApiValue::isNumber() const { return value_->is_number(); }
bool ApiValue::isBoolean() const { return value_->is_boolean(); }
bool ApiValue::isObject() const { return value_->is_object(); }
bool ApiValue::isArray() const { return value_->is_array(); }

QString ApiValue::string() const {
  if (!value_->is_string()) wrongType(path_, "a string", *value_);
  // The length is passed along, so a text with an embedded U+0000 is not cut short there.
  const std::string& text = value_->get_ref<const std::string&>();
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::int64_t ApiValue::integer() const {
  // The check must come first because get converts silently: it would cut 1.5 to 1 and wrap 2^63
  // to a negative number.
  if (!inInt64(*value_)) wrongType(path_, "an integer", *value_);
  return value_->get<std::int64_t>();
}

// Integers are accepted too, but a double holds every whole number only up to 2^53; larger ones
// may be rounded.
double ApiValue::number() const {
  if (!value_->is_number()) wrongType(path_, "a number", *value_);
  return value_->get<double>();
}

bool ApiValue::boolean() const {
  if (!value_->is_boolean()) wrongType(path_, "a boolean", *value_);
  return value_->get<bool>();
}

ApiObject ApiValue::object() const {
  if (!value_->is_object()) wrongType(path_, "an object", *value_);
  return ApiObject(body_, value_, path_);
}

ApiArray ApiValue::array() const {
  if (!value_->is_array()) wrongType(path_, "a list", *value_);
  return ApiArray(body_, value_, path_);
}

const Value& ApiValue::json() const { return *value_; }

QByteArray ApiValue::toJson() const { return QByteArray::fromStdString(value_->dump()); }

ApiObject::ApiObject(std::shared_ptr<const Value> body, const Value* value, std::string path)
    : body_(std::move(body)), value_(value), path_(std::move(path)) {}

bool ApiObject::has(std::string_view name) const { return value_->find(std::string(name)) != value_->end(); }

// Only a missing or null member gives nothing. One of another type is still returned, so
// optionalString on {"a": 1} throws.
std::optional<ApiValue> ApiObject::find(std::string_view name) const {
  auto it = value_->find(std::string(name));
  if (it == value_->end() || it->is_null()) return std::nullopt;
  return ApiValue(body_, &*it, memberPath(path_, name));
}

// Tells a missing member from a null one in the message. `expected` is only wording here: the type
// is checked by the read that the caller chains on, such as string().
ApiValue ApiObject::require(std::string_view name, const char* expected) const {
  auto it = value_->find(std::string(name));
  if (it == value_->end()) {
    throw ApiBodyError(memberPath(path_, name) + ": expected " + expected + ", member missing");
  }
  if (it->is_null()) wrongType(memberPath(path_, name), expected, *it);
  return ApiValue(body_, &*it, memberPath(path_, name));
}

QString ApiObject::string(std::string_view name) const { return require(name, "a string").string(); }

std::optional<QString> ApiObject::optionalString(std::string_view name) const {
  if (auto v = find(name)) return v->string();
  return std::nullopt;
}

// find cannot tell missing from null, so has is asked first: {"a": null} gives nothing, while {}
// and {"a": 1} throw.
std::optional<QString> ApiObject::nullableString(std::string_view name) const {
  if (!has(name)) throw ApiBodyError(memberPath(path_, name) + ": expected a string or null, member missing");
  return optionalString(name);
}

std::int64_t ApiObject::integer(std::string_view name) const { return require(name, "an integer").integer(); }

std::optional<std::int64_t> ApiObject::optionalInteger(std::string_view name) const {
  if (auto v = find(name)) return v->integer();
  return std::nullopt;
}

bool ApiObject::boolean(std::string_view name) const { return require(name, "a boolean").boolean(); }

std::optional<bool> ApiObject::optionalBoolean(std::string_view name) const {
  if (auto v = find(name)) return v->boolean();
  return std::nullopt;
}

double ApiObject::number(std::string_view name) const { return require(name, "a number").number(); }

std::optional<double> ApiObject::optionalNumber(std::string_view name) const {
  if (auto v = find(name)) return v->number();
  return std::nullopt;
}

ApiObject ApiObject::object(std::string_view name) const { return require(name, "an object").object(); }

std::optional<ApiObject> ApiObject::optionalObject(std::string_view name) const {
  if (auto v = find(name)) return v->object();
  return std::nullopt;
}

ApiArray ApiObject::array(std::string_view name) const { return require(name, "a list").array(); }

std::optional<ApiArray> ApiObject::optionalArray(std::string_view name) const {
  if (auto v = find(name)) return v->array();
  return std::nullopt;
}

ApiValue ApiObject::value(std::string_view name) const { return require(name, "a value"); }

std::optional<ApiValue> ApiObject::optionalValue(std::string_view name) const { return find(name); }

ApiArray::ApiArray(std::shared_ptr<const Value> body, const Value* value, std::string path)
    : body_(std::move(body)), value_(value), path_(std::move(path)) {}

std::size_t ApiArray::size() const { return value_->size(); }

// The bounds are checked here because the const operator[] of the JSON library does not report a
// bad index. Unlike a null member, a null element is returned as a value, and only a typed read of
// it fails.
ApiValue ApiArray::operator[](std::size_t index) const {
  if (index >= value_->size()) {
    throw ApiBodyError(elementPath(path_, index) + ": expected an element, the list has " +
                       std::to_string(value_->size()));
  }
  return ApiValue(body_, &(*value_)[index], elementPath(path_, index));
}

ApiObject readApiObject(const QByteArray& body) {
  std::shared_ptr<const Value> root = parseBody(body);
  if (!root->is_object()) wrongType({}, "an object", *root);
  // Read before the move in the next line: arguments are evaluated in no fixed order, so
  // root.get() inside that call could already give null.
  const Value* value = root.get();
  return ApiObject(std::move(root), value, {});
}

// Malformed text, too deep nesting and a root that is not an object all give nothing; exceptions
// of other types still pass through.
std::optional<ApiObject> tryReadApiObject(const QByteArray& body) {
  try {
    return readApiObject(body);
  } catch (const ApiBodyError&) {
    return std::nullopt;
  }
}

ApiArray readApiArray(const QByteArray& body) {
  std::shared_ptr<const Value> root = parseBody(body);
  if (!root->is_array()) wrongType({}, "a list", *root);
  const Value* value = root.get();
  return ApiArray(std::move(root), value, {});
}

}  // namespace kalo::app
