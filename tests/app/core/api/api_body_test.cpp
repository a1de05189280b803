/*
 * Pins down how a JSON body is read into typed values and which error text a bad body gives. Most
 * cases are rows of one table: a row's body goes through readApiObject, its read function turns a
 * member into text with a show overload, and a thrown ApiBodyError becomes text too, so one string
 * comparison covers success and failure alike. Separate tests cover what does not fit a row:
 * messages that must not repeat values, list bodies, tryReadApiObject, and values used after the
 * object they came from is gone.
 */
#include "app/core/api/api_body.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

// One text for several causes, since the reader does not tell them apart. The "error: " in front
// is added by the test body, not by the exception.
const std::string kNotStrict =
    "error: body: not strict JSON (malformed, more than one value, or a repeated member name)";

std::string show(const QString& text) { return text.toStdString(); }
std::string show(std::int64_t n) { return std::to_string(n); }
std::string show(bool b) { return b ? "true" : "false"; }
// A stream drops trailing zeros, so the integer 3 read as a number shows as "3"; std::to_string
// would give "3.000000".
std::string show(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}
// Must stay below the overloads it calls: neither QString nor the built-in types bring this
// namespace into argument-dependent lookup, so show(*value) finds only what is declared before
// this point.
template <typename T>
std::string show(const std::optional<T>& value) {
  return value ? show(*value) : std::string("none");
}

// The object around the lists is a level too, so nested(n) is n + 1 deep. With the limit of 128,
// nested(127) is exactly 128 levels and is read, while nested(128) has 129 and is refused.
std::string nested(std::size_t lists) { return "{\"a\":" + std::string(lists, '[') + std::string(lists, ']') + "}"; }

struct ReadCase {
  std::string name;
  std::string body;
  std::function<std::string(const ApiObject&)> read;
  std::string expected;  // what the read gives, or "error: " and the message
};
// googletest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ApiBodyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ApiBodyRead, OfAnObject) {
  const ReadCase& c = GetParam();
  std::string got;
  // Parsing and reading share the try block, so a row can expect an error from either step. An
  // exception of another type is not caught here and fails the test.
  try {
    got = c.read(readApiObject(QByteArray::fromStdString(c.body)));
  } catch (const ApiBodyError& e) {
    got = std::string("error: ") + e.what();
  }
  EXPECT_EQ(got, c.expected);
}

// The closure keeps the pointer, not a copy of the text, and runs long after this call returns;
// pass string literals, as the rows do.
auto str(const char* name) {
  return [name](const ApiObject& o) { return show(o.string(name)); };
}
auto optStr(const char* name) {
  return [name](const ApiObject& o) { return show(o.optionalString(name)); };
}
auto integer(const char* name) {
  return [name](const ApiObject& o) { return show(o.integer(name)); };
}

// Optional reads forgive a missing or null member but not a wrong type. A number written 1.0 or
// 1e3 counts as a float even though its value is whole. Strictness covers the whole text: a name
// repeated inside a member nobody reads still fails the body. In BracketsInTextsDoNotNest the text
// is an escaped quote and 200 brackets, 201 characters; a depth count that took the escaped quote
// for the text's end would see more than 128 levels and refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiBodyRead,
    ::testing::Values(
        // Required and optional members.
        ReadCase{"RequiredString", R"({"token":"abc"})", str("token"), "abc"},
        ReadCase{"RequiredMissing", R"({})", str("token"), "error: token: expected a string, member missing"},
        ReadCase{"RequiredNull", R"({"token":null})", str("token"), "error: token: expected a string, found null"},
        ReadCase{"RequiredMistyped", R"({"token":5})", str("token"),
                 "error: token: expected a string, found an integer"},
        ReadCase{"OptionalNullIsAbsent", R"({"email":null})", optStr("email"), "none"},
        ReadCase{"OptionalAbsent", R"({})", optStr("email"), "none"},
        ReadCase{"OptionalMistyped", R"({"email":true})", optStr("email"),
                 "error: email: expected a string, found a boolean"},
        ReadCase{"OptionalIntegerNull", R"({"n":null})",
                 [](const ApiObject& o) { return show(o.optionalInteger("n")); }, "none"},
        ReadCase{"HasCountsNull", R"({"e":null})",
                 [](const ApiObject& o) { return show(o.has("e")) + show(o.has("f")); }, "truefalse"},
        ReadCase{"NameCaseDiffersIsMissing", R"({"Token":"abc"})", str("token"),
                 "error: token: expected a string, member missing"},
        ReadCase{"UnknownMembersIgnored", R"({"extra":{"deep":[1,{"x":null}]},"token":"abc","TOKEN":1})", str("token"),
                 "abc"},
        ReadCase{"TextsAreUtf8", R"({"t":"Привет \u00e9 \ud83d\ude00"})", str("t"), "Привет é 😀"},
        // Numbers.
        ReadCase{"IntegerMax", R"({"n":9223372036854775807})", integer("n"), "9223372036854775807"},
        ReadCase{"IntegerMin", R"({"n":-9223372036854775808})", integer("n"), "-9223372036854775808"},
        ReadCase{"IntegerBeyondMax", R"({"n":9223372036854775808})", integer("n"),
                 "error: n: expected an integer, found an integer beyond 2^63-1"},
        ReadCase{"IntegerFromFraction", R"({"n":1.0})", integer("n"), "error: n: expected an integer, found a float"},
        ReadCase{"IntegerFromExponent", R"({"n":1e3})", integer("n"), "error: n: expected an integer, found a float"},
        ReadCase{"IntegerFromText", R"({"n":"1"})", integer("n"), "error: n: expected an integer, found a string"},
        ReadCase{"NumberFromInteger", R"({"x":3})", [](const ApiObject& o) { return show(o.number("x")); }, "3"},
        ReadCase{"NumberFromFloat", R"({"x":2.5})", [](const ApiObject& o) { return show(o.number("x")); }, "2.5"},
        ReadCase{"NumberFromText", R"({"x":"3"})", [](const ApiObject& o) { return show(o.number("x")); },
                 "error: x: expected a number, found a string"},
        ReadCase{"BooleanFromInteger", R"({"b":0})", [](const ApiObject& o) { return show(o.boolean("b")); },
                 "error: b: expected a boolean, found an integer"},
        // Nested members name their path.
        ReadCase{"NestedPath", R"({"account":{"id":"7"}})",
                 [](const ApiObject& o) { return show(o.object("account").integer("id")); },
                 "error: account.id: expected an integer, found a string"},
        ReadCase{"NestedObjectMistyped", R"({"account":[]})",
                 [](const ApiObject& o) { return show(o.object("account").integer("id")); },
                 "error: account: expected an object, found a list"},
        ReadCase{"ElementPath", R"({"routes":[{"name":"a"},{"name":3}]})",
                 [](const ApiObject& o) {
                   std::string names;
                   // The first route reads as "a", then the second throws, so the names gathered
                   // so far are lost and the error carries the index 1.
                   for (ApiValue route : o.array("routes")) names += show(route.object().string("name"));
                   return names;
                 },
                 "error: routes[1].name: expected a string, found an integer"},
        ReadCase{"ElementBeyondEnd", R"({"l":[1]})", [](const ApiObject& o) { return show(o.array("l")[1].integer()); },
                 "error: l[1]: expected an element, the list has 1"},
        ReadCase{"OptionalObjectNull", R"({"subscription":null})",
                 [](const ApiObject& o) { return show(o.optionalObject("subscription").has_value()); }, "false"},
        ReadCase{"ValueKeptAsJson", R"({"doc": {"b": [1, 2.5, "x"], "a": null}})",
                 [](const ApiObject& o) { return o.value("doc").toJson().toStdString(); },
                 R"({"a":null,"b":[1,2.5,"x"]})"},
        ReadCase{"ValueRefusesNull", R"({"doc":null})",
                 [](const ApiObject& o) { return o.value("doc").toJson().toStdString(); },
                 "error: doc: expected a value, found null"},
        // The text itself.
        ReadCase{"RepeatedName", R"({"a":1,"a":1})", integer("a"), kNotStrict},
        ReadCase{"RepeatedNameInIgnoredMember", R"({"a":1,"x":{"k":1,"k":2}})", integer("a"), kNotStrict},
        ReadCase{"TrailingGarbage", R"({"a":1} x)", integer("a"), kNotStrict},
        ReadCase{"TwoValues", R"({"a":1}{"a":1})", integer("a"), kNotStrict},
        ReadCase{"Empty", "", integer("a"), kNotStrict},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}", integer("a"), kNotStrict},
        ReadCase{"MalformedUtf8", "{\"a\":\"\xFF\"}", str("a"), kNotStrict},
        ReadCase{"TopLevelList", R"([{"a":1}])", integer("a"), "error: body: expected an object, found a list"},
        ReadCase{"TopLevelText", R"("a")", integer("a"), "error: body: expected an object, found a string"},
        ReadCase{"TopLevelNull", "null", integer("a"), "error: body: expected an object, found null"},
        ReadCase{"NestedAtTheLimit", nested(kApiBodyMaxDepth - 1),
                 [](const ApiObject& o) { return show(o.array("a").size() == 1); }, "true"},
        ReadCase{"NestedTooDeep", nested(kApiBodyMaxDepth), integer("a"),
                 "error: body: nested deeper than 128 lists and objects"},
        ReadCase{"BracketsInTextsDoNotNest", "{\"a\":\"\\\"" + std::string(200, '[') + "\"}",
                 [](const ApiObject& o) { return show(o.string("a").size() == 201); }, "true"}),
    testing_support::CaseName());

// The marker stands in a member's value, in a nested object, after the end of the JSON, in a list
// and as a member's name. An error may name the path the caller asked for, but nothing that the
// body itself brought.
TEST(ApiBody, MessagesNeverHoldValues) {
  const char* const secret = "s3cr3t";
  const std::vector<std::pair<std::string, std::function<void(const QByteArray&)>>> cases = {
      {R"({"access_token":{"v":"s3cr3t"}})", [](const QByteArray& b) { readApiObject(b).string("access_token"); }},
      {R"({"access_token":"s3cr3t"})", [](const QByteArray& b) { readApiObject(b).integer("access_token"); }},
      {R"({"access_token":"s3cr3t"})", [](const QByteArray& b) { readApiObject(b).object("access_token"); }},
      {R"({"access_token":"s3cr3t"} s3cr3t)", [](const QByteArray& b) { readApiObject(b); }},
      {R"({"t":"s3cr3t","t":"s3cr3t"})", [](const QByteArray& b) { readApiObject(b); }},
      {R"(["s3cr3t"])", [](const QByteArray& b) { readApiObject(b); }},
      {R"(["s3cr3t"])", [](const QByteArray& b) { readApiArray(b)[0].boolean(); }},
      {R"({"s3cr3t":1})", [](const QByteArray& b) { readApiObject(b).string("token"); }},
  };
  for (const auto& [body, read] : cases) {
    try {
      read(QByteArray::fromStdString(body));
      // A body that reads without error would otherwise skip the check below and pass unnoticed.
      ADD_FAILURE() << "read without error: " << body;
    } catch (const ApiBodyError& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
}

TEST(ApiBody, ReadsAListBody) {
  ApiArray list = readApiArray(R"([{"id":1},{"id":2}])");
  std::vector<std::int64_t> ids;
  for (ApiValue element : list) ids.push_back(element.object().integer("id"));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));

  // EXPECT_THROW checks only the type, so the inner catch compares the message and throws again to
  // let the outer check see the exception. In a list body the path starts at the index, with no
  // name before it.
  EXPECT_THROW(
      {
        try {
          readApiArray(R"([1,"x"])")[1].integer();
        } catch (const ApiBodyError& e) {
          EXPECT_STREQ(e.what(), "[1]: expected an integer, found a string");
          throw;
        }
      },
      ApiBodyError);
  EXPECT_THROW(readApiArray(R"({"a":[]})"), ApiBodyError);
}

// Text that is not JSON and JSON whose top level is a list both give an empty result instead of an
// exception.
TEST(ApiBody, TryReadGivesNothingForAnyOtherBody) {
  EXPECT_FALSE(tryReadApiObject("<html>Bad gateway</html>"));
  EXPECT_FALSE(tryReadApiObject(R"(["detail"])"));
  std::optional<ApiObject> body = tryReadApiObject(R"({"detail":"busy"})");
  ASSERT_TRUE(body);
  // A detail that is no object is told apart without an error.
  std::optional<ApiValue> detail = body->optionalValue("detail");
  // Stops the test here if the member is absent, as the next lines dereference the optional.
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->isObject());
  EXPECT_TRUE(detail->isString());
}

// The object, the nested object and the list are temporaries that are gone when the lambda
// returns, so the value must itself keep alive both its data and its path.
TEST(ApiBody, ValuesOutliveTheirReader) {
  ApiValue kept = [] { return readApiObject(R"({"a":{"b":[true]}})").object("a").array("b")[0]; }();
  EXPECT_TRUE(kept.boolean());
  EXPECT_EQ(kept.path(), "a.b[0]");
}

}  // namespace
}  // namespace kalo::app
