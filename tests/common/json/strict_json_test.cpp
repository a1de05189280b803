/*
 * Checks the readers that build a JSON value and the helpers that pull typed fields out of it.
 * parseStrict refuses a text with a repeated name, while parseRecord accepts it and leaves a
 * discarded marker in that member's place. matchMembers then fills an array of pointers, one slot
 * for each listed name, and readString, readBool, readInt and readList take such a pointer and
 * refuse the marker. Names that differ in case are settled in matchMembers, not in the parser.
 */
#include "common/json/strict_json.h"
#include "common/json/record_reader.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalo::json {
namespace {

// The text is a C string and ends at its first NUL byte, so the trailing NUL has a test of its own
// below.
struct StrictCase {
  std::string name;
  const char* text;
  bool accepted;
};
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class StrictParse : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictParse, AcceptsExactlyOneValue) {
  EXPECT_EQ(parseStrict(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

// Names are compared within one object and by exact spelling: x may recur in sibling objects, and
// a beside A passes here.
INSTANTIATE_TEST_SUITE_P(Cases, StrictParse,
                         testing::Values(StrictCase{"Object", R"({"a":1})", true},
                                         StrictCase{"SurroundingWhitespace", " \t\r\n{\"a\":1} \t\r\n", true},
                                         StrictCase{"Empty", "", false}, StrictCase{"OnlyWhitespace", "   ", false},
                                         StrictCase{"TwoValues", R"({"a":1} {"a":1})", false},
                                         StrictCase{"TrailingText", R"({"a":1}x)", false},
                                         StrictCase{"TrailingComma", R"({"a":1,})", false},
                                         StrictCase{"RepeatedKey", R"({"a":1,"a":2})", false},
                                         StrictCase{"RepeatedNestedKey", R"({"a":{"b":1,"b":1}})", false},
                                         StrictCase{"SameKeyInSiblingObjects", R"([{"x":1},{"x":1}])", true},
                                         StrictCase{"KeysDifferingInCase", R"({"a":1,"A":2})", true},
                                         StrictCase{"InvalidUtf8", "{\"a\":\"\xff\"}", false},
                                         StrictCase{"NumberOutOfRange", "1e400", false},
                                         StrictCase{"Null", "null", true}),
                         testing_support::CaseName());

TEST(StrictParse, RefusesATrailingNulByte) {
  EXPECT_FALSE(parseStrict(std::string_view("{\"a\":1}\0", 8)).has_value());
}

TEST(StrictParse, RefusesRepeatedNamesInLargeObjects) {
  std::string text = "{";
  // The members k0 to k99 all end in a comma, so the member added below completes the text.
  // Repeating k7 and k99 covers an early name and the latest one.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(parseStrict(text + "\"last\":0}").has_value());
  EXPECT_FALSE(parseStrict(text + "\"k7\":0}").has_value());
  EXPECT_FALSE(parseStrict(text + "\"k99\":0}").has_value());
}

// parseStrict takes no depth bound: the closed text is accepted, so reading and destroying 200000
// nested arrays must not exhaust the stack.
TEST(StrictParse, SurvivesDeepNesting) {
  std::string deep(200000, '[');
  EXPECT_FALSE(parseStrict(deep).has_value());
  EXPECT_TRUE(parseStrict(deep + std::string(200000, ']')).has_value());
}

TEST(ParseRecord, MarksRepeatedMembersInsteadOfRefusing) {
  EXPECT_FALSE(parseRecord(R"({"a":1} 2)"));
  EXPECT_FALSE(parseRecord(std::string_view("{\"a\":1}\0", 8)));
  // At the top level a comes three times, and inside b the name c comes twice; both end as a
  // single marker. The repeated d lies within the first c and is gone with it.
  auto doc = parseRecord(R"({"a":1,"b":{"c":[1,{"d":2,"d":{"e":3}}],"c":4},"a":"x","a":5,"f":true})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["a"].is_discarded());
  EXPECT_TRUE((*doc)["b"]["c"].is_discarded());
  EXPECT_EQ((*doc)["f"], true);
  EXPECT_EQ(doc->size(), 3u);

  // A record that names the member refuses it; one that ignores it does not.
  static constexpr std::array<std::string_view, 1> names{"f"};
  std::array<const Value*, 1> found{};
  ASSERT_TRUE(matchMembers(*doc, names, found, UnknownMembers::Ignore));
  std::string text;
  bool flag = false;
  std::optional<std::int64_t> number;
  std::vector<int> list;
  const Value* marker = &(*doc)["a"];
  EXPECT_FALSE(readString(marker, text));
  EXPECT_FALSE(readBool(marker, flag));
  EXPECT_FALSE(readInt(marker, number));
  // The element callback accepts anything, so the refusal must come from the marker itself.
  EXPECT_FALSE(readList(marker, list, [](const Value&, int&) { return true; }));
  EXPECT_FALSE(matchMembers(*marker, names, found, UnknownMembers::Ignore));
}

TEST(ParseRecord, MarksRepeatsInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  // The second k7 has a nested value, which must be swallowed whole; k8 shows that a neighbour is
  // untouched.
  auto doc = parseRecord(text + "\"k7\":{\"x\":[1]}}");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["k7"].is_discarded());
  EXPECT_EQ((*doc)["k8"], 0);
}

TEST(ReadInt, TakesWholeNumbersInTheSigned64BitRangeOnly) {
  struct Case {
    const char* literal;
    bool ok;
    std::int64_t value;
  };
  // All of these pass parseStrict, so readInt makes the decision. 9223372036854775808 is one above
  // INT64_MAX, and 1.0 and 1e3 are refused for their spelling although their values are whole.
  for (const Case& c :
       {Case{"0", true, 0}, Case{"-0", true, 0}, Case{"-12", true, -12}, Case{"9223372036854775807", true, INT64_MAX},
        Case{"-9223372036854775808", true, INT64_MIN}, Case{"9223372036854775808", false, 0},
        Case{"-9223372036854775809", false, 0}, Case{"18446744073709551616", false, 0}, Case{"1.0", false, 0},
        Case{"1e3", false, 0}, Case{"\"1\"", false, 0}, Case{"true", false, 0}}) {
    auto doc = parseStrict(c.literal);
    ASSERT_TRUE(doc) << c.literal;
    std::optional<std::int64_t> out;
    EXPECT_EQ(readInt(&*doc, out), c.ok) << c.literal;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.literal;
    }
  }
  // Starts filled to show that null succeeds and clears an earlier value instead of leaving it.
  std::optional<std::int64_t> out = 5;
  auto null = parseStrict("null");
  EXPECT_TRUE(readInt(&*null, out));
  EXPECT_FALSE(out.has_value());
}

TEST(MatchMembers, MatchesNamesWithoutRegardToCase) {
  static constexpr std::array<std::string_view, 2> names{"routeId", "until"};
  std::array<const Value*, 2> found{};
  auto doc = parseStrict(R"({"ROUTEID":"x","Until":3,"other":1})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(matchMembers(*doc, names, found, UnknownMembers::Refuse));
  ASSERT_TRUE(matchMembers(*doc, names, found, UnknownMembers::Ignore));
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(*found[0], "x");
  EXPECT_EQ(*found[1], 3);

  // The strict parser lets both spellings through, and matchMembers refuses them as one name given
  // twice.
  auto twice = parseStrict(R"({"routeId":"x","routeid":"y"})");
  EXPECT_FALSE(matchMembers(*twice, names, found, UnknownMembers::Ignore));
  auto list = parseStrict("[]");
  EXPECT_FALSE(matchMembers(*list, names, found, UnknownMembers::Ignore));
}

}  // namespace
}  // namespace kalo::json
