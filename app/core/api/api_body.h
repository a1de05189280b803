#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalo::app {

// A body without the shape its reader expects: not strict JSON, or a member
// missing or of another JSON type. The message names the place ("account.id",
// "routes[2].name", "body" for the whole) and the types, never a value, since
// bodies carry tokens.
class ApiBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ApiObject;
class ApiArray;

// The reader of the service's answer bodies. A body is strict JSON: exactly
// one value, no member name repeated in any object, integers apart from
// floats. Members are looked up by their exact name (letter case counts) and
// unknown members are ignored. A JSON null counts as absent: a required read
// of a missing or null member fails, an optional one gives nothing. Texts are
// UTF-8 and read as QString.
//
// The values share the parsed body; each keeps it alive.

// One value of a body, for example an element of a list.
class ApiValue {
 public:
  bool isNull() const;
  bool isString() const;
  bool isInteger() const;  // an integer literal within the signed 64-bit range
  bool isNumber() const;   // an integer or a float
  bool isBoolean() const;
  bool isObject() const;
  bool isArray() const;

  // Each fails with ApiBodyError when the value is of another type.
  QString string() const;
  // Integer literals only: 1.0 and 1e3 are floats. Exact within the signed
  // 64-bit range; a literal beyond it fails.
  std::int64_t integer() const;
  double number() const;
  bool boolean() const;
  ApiObject object() const;
  ApiArray array() const;

  // The value as the body decoded it, valid while this value lives.
  const nlohmann::json& json() const;
  // The value as compact JSON text, members in name order.
  QByteArray toJson() const;

  // Where the value sits in the body, as error messages name it.
  const std::string& path() const { return path_; }

 private:
  friend class ApiObject;
  friend class ApiArray;
  ApiValue(std::shared_ptr<const nlohmann::json> body, const nlohmann::json* value, std::string path);

  std::shared_ptr<const nlohmann::json> body_;
  const nlohmann::json* value_;
  std::string path_;
};

// A JSON object of a body.
class ApiObject {
 public:
  // True when the member is present, even as null.
  bool has(std::string_view name) const;

  QString string(std::string_view name) const;
  std::optional<QString> optionalString(std::string_view name) const;
  // A member that must be present and may be null: nothing for null.
  std::optional<QString> nullableString(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  std::optional<std::int64_t> optionalInteger(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::optional<bool> optionalBoolean(std::string_view name) const;
  double number(std::string_view name) const;
  std::optional<double> optionalNumber(std::string_view name) const;
  ApiObject object(std::string_view name) const;
  std::optional<ApiObject> optionalObject(std::string_view name) const;
  ApiArray array(std::string_view name) const;
  std::optional<ApiArray> optionalArray(std::string_view name) const;
  // Any value but null, for members read by their type or kept whole.
  ApiValue value(std::string_view name) const;
  std::optional<ApiValue> optionalValue(std::string_view name) const;

  const nlohmann::json& json() const { return self().json(); }
  QByteArray toJson() const { return self().toJson(); }
  const std::string& path() const { return path_; }

 private:
  friend class ApiValue;
  friend ApiObject readApiObject(const QByteArray& body);
  ApiObject(std::shared_ptr<const nlohmann::json> body, const nlohmann::json* value, std::string path);
  ApiValue self() const { return ApiValue(body_, value_, path_); }
  // The member's value, or nothing when it is absent or null.
  std::optional<ApiValue> find(std::string_view name) const;
  // The member's value; fails naming `expected` when it is absent or null.
  ApiValue require(std::string_view name, const char* expected) const;

  std::shared_ptr<const nlohmann::json> body_;
  const nlohmann::json* value_;
  std::string path_;
};

// A JSON list of a body; iterating it yields ApiValues.
class ApiArray {
 public:
  class iterator {
   public:
    using value_type = ApiValue;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    ApiValue operator*() const { return (*array_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class ApiArray;
    iterator(const ApiArray* array, std::size_t index) : array_(array), index_(index) {}
    const ApiArray* array_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The element at `index`; fails when there is none.
  ApiValue operator[](std::size_t index) const;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  const nlohmann::json& json() const { return self().json(); }
  QByteArray toJson() const { return self().toJson(); }
  const std::string& path() const { return path_; }

 private:
  friend class ApiValue;
  friend class ApiObject;
  friend ApiArray readApiArray(const QByteArray& body);
  ApiArray(std::shared_ptr<const nlohmann::json> body, const nlohmann::json* value, std::string path);
  ApiValue self() const { return ApiValue(body_, value_, path_); }

  std::shared_ptr<const nlohmann::json> body_;
  const nlohmann::json* value_;
  std::string path_;
};

// The deepest nesting of lists and objects a body may have.
inline constexpr std::size_t kApiBodyMaxDepth = 128;

// Reads a body that must be a JSON object; fails with ApiBodyError when it is
// not strict JSON or not an object.
ApiObject readApiObject(const QByteArray& body);
// As readApiObject, with nothing in place of the failure: for bodies that
// may be anything, such as the details of a refusal.
std::optional<ApiObject> tryReadApiObject(const QByteArray& body);
// Reads a body that must be a JSON list.
ApiArray readApiArray(const QByteArray& body);

}  // namespace kalo::app
