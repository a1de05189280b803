/*
 * Checks the raw JSON reader, which hands out the parts of a text exactly as written.
 * RawValue::read takes a text and a nesting bound; from its result the tests walk down through
 * members, elements and string, look members up with findMember and matchMembers, or turn the
 * value into a record. Broken text and wrong kinds show up as empty optionals, ambiguous names as
 * false.
 */
#include "common/json/raw_json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kalo::json {
namespace {

// nested(2) gives [[1]]: the depth counts the brackets around the inner value, not the value
// itself.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(RawValue, BoundsTheNestingBeforeAnythingIsBuilt) {
  EXPECT_TRUE(RawValue::read(nested(512), 512));
  EXPECT_FALSE(RawValue::read(nested(513), 512));
  // Object, array, object and the empty object make four levels, so an empty container counts like
  // a full one.
  EXPECT_TRUE(RawValue::read(R"({"a":[{"b":{}}]})", 4));
  EXPECT_FALSE(RawValue::read(R"({"a":[{"b":{}}]})", 3));
  // A bare number opens no container and passes even a bound of 0.
  EXPECT_TRUE(RawValue::read("7", 0));
  // Far deeper than any stack would take as recursion.
  EXPECT_FALSE(RawValue::read(nested(200000), 512));
  EXPECT_FALSE(RawValue::read(std::string(200000, '['), 512));
}

TEST(RawValue, AcceptsExactlyOneValue) {
  for (const char* text :
       {"", "  ", R"({"a":1} {"a":1})", R"({"a":1}x)", R"({"a":1,})", "{\"a\":\"\xff\"}", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(RawValue::read(text, 512)) << text;
  }
  // The explicit length of 8 keeps the NUL byte in the view after the seven characters of the
  // object; a plain C string would end before it.
  EXPECT_FALSE(RawValue::read(std::string_view("{\"a\":1}\0", 8), 512));
  std::optional<RawValue> value = RawValue::read(" \r\n\t{\"a\" : 1 }\n", 512);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text(), "{\"a\" : 1 }");
}

TEST(RawValue, KeepsEveryMemberAsWritten) {
  const std::string text = R"( { "z" : {"b":2, "a":[1, 2]} , "big":123456789012345678901234567890,"s":"}\"]","a":[],)"
                           R"("\u0072ules" :null, "z":"again", "e" : 1.50E+3 } )";
  std::optional<RawValue> value = RawValue::read(text, 512);
  ASSERT_TRUE(value);
  std::optional<std::vector<RawMember>> members = value->members();
  ASSERT_TRUE(members);
  std::vector<std::string> names, nameTexts, values;
  for (const RawMember& m : *members) {
    names.push_back(m.name);
    nameTexts.emplace_back(m.nameText);
    values.emplace_back(m.value.text());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"z", "big", "s", "a", "rules", "z", "e"}));
  // The name field holds the decoded form, while nameText keeps the escape and the quotes.
  EXPECT_EQ(nameTexts[4], R"("\u0072ules")");
  EXPECT_EQ(values, (std::vector<std::string>{R"({"b":2, "a":[1, 2]})", "123456789012345678901234567890", R"("}\"]")",
                                              "[]", "null", R"("again")", "1.50E+3"}));
  EXPECT_EQ((*members)[2].value.string(), "}\"]");
  EXPECT_FALSE((*members)[1].value.string());
  EXPECT_FALSE((*members)[1].value.members());
  EXPECT_FALSE((*members)[1].value.elements());

  const RawValue* found = nullptr;
  EXPECT_FALSE(findMember(*members, "z", found));  // named twice: ambiguous
  ASSERT_TRUE(findMember(*members, "rules", found));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->isNull());
  // A missing name is no failure: found, which pointed at the previous hit, is reset to null.
  ASSERT_TRUE(findMember(*members, "missing", found));
  EXPECT_EQ(found, nullptr);

  std::optional<std::vector<RawValue>> elements = (*members)[0].value.members()->at(1).value.elements();
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[1].text(), "2");
  // An empty container gives a filled optional with no entries, unlike the empty optional for a
  // wrong kind.
  EXPECT_EQ(RawValue::read("[ ]", 1)->elements()->size(), 0u);
  EXPECT_EQ(RawValue::read("{ }", 1)->members()->size(), 0u);
}

TEST(RawValue, MatchesRecordFieldsWithoutRegardToCase) {
  static constexpr std::array<std::string_view, 2> names{"kaloRuntime", "kaloLoadHints"};
  std::array<const RawValue*, 2> found{};
  std::optional<RawValue> value = RawValue::read(R"({"KALORUNTIME":"r","kaloLoadHints":[ 1 ],"x":{"y":1,"y":2}})", 512);
  ASSERT_TRUE(value);
  // Kept in a named vector because the pointers in found are read after the match.
  const std::vector<RawMember> members = *value->members();
  ASSERT_TRUE(matchMembers(members, names, found, UnknownMembers::Ignore));
  EXPECT_EQ(found[0]->text(), R"("r")");
  EXPECT_EQ(found[1]->text(), "[ 1 ]");
  EXPECT_FALSE(matchMembers(members, names, found, UnknownMembers::Refuse));
  std::optional<RawValue> twice = RawValue::read(R"({"kaloRuntime":"a","kaloruntime":"b"})", 512);
  // Two spellings of one listed name clash even where unknown members are ignored. The repeated y
  // above does no harm, as it lies inside the unlisted x.
  EXPECT_FALSE(matchMembers(*twice->members(), names, found, UnknownMembers::Ignore));
}

TEST(RawValue, GivesARecordDocumentThatMarksRepeats) {
  std::optional<RawValue> value = RawValue::read(R"({"a":1,"a":2,"b":"x"})", 512);
  ASSERT_TRUE(value);
  Value record = value->record();
  EXPECT_TRUE(record["a"].is_discarded());
  EXPECT_EQ(record["b"], "x");
}

}  // namespace
}  // namespace kalo::json
