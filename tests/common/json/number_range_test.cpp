// Numbers of any size the grammar allows: kept as written where text is
// passed on, unreadable where a record reads them, refused by the strict
// reader.
#include "common/json/raw_json.h"
#include "common/json/record_reader.h"
#include "common/json/strict_json.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::json {
namespace {

// What a record reads for the literal.
enum class Reads { Unreadable, Float, Integer, Text, InvalidText };

// One literal and what a record must read for it. The literal is pasted into the document as it
// stands, so a case meant as a string brings its own quotes, and a broken one may hold stray
// characters.
struct NumberCase {
  std::string name;
  std::string literal;
  Reads reads;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberLiterals : public testing::TestWithParam<NumberCase> {};

// One document goes to all three readers, so a case shows where they agree on syntax and where
// they part over the value.
TEST_P(NumberLiterals, AreKeptAsWrittenAndUnreadableWhenBeyondADouble) {
  const NumberCase& c = GetParam();
  // Numbers before and after it keep their places.
  const std::string text = R"({"a":[1,{"b":2}],"n":)" + c.literal + R"(,"z":[3.5,-4]})";
  const bool valid = c.reads != Reads::InvalidText;

  std::optional<RawValue> raw = RawValue::read(text, 8);
  ASSERT_EQ(raw.has_value(), valid) << text;
  std::optional<Value> record = parseRecord(text);
  ASSERT_EQ(record.has_value(), valid) << text;
  EXPECT_EQ(parseStrict(text).has_value(), valid && c.reads != Reads::Unreadable) << text;
  // The checks below dereference raw and record, which are empty for invalid text.
  if (!valid) return;

  const std::optional<std::vector<RawMember>> members = raw->members();
  ASSERT_TRUE(members.has_value());
  const RawValue* kept = nullptr;
  ASSERT_TRUE(findMember(*members, "n", kept));
  // findMember also returns true for a name that is absent and then gives a null pointer, so its
  // result alone does not allow the dereference.
  ASSERT_NE(kept, nullptr);
  // Compared character by character: 1E400 may not come back as 1e+400, nor a 30-digit integer in
  // rounded form.
  EXPECT_EQ(kept->text(), c.literal);

  const Value& n = (*record)["n"];
  switch (c.reads) {
    case Reads::Unreadable: EXPECT_TRUE(n.is_discarded()) << n; break;
    case Reads::Float: EXPECT_TRUE(n.is_number_float()) << n; break;
    case Reads::Integer: EXPECT_TRUE(n.is_number_integer()) << n; break;
    default: EXPECT_TRUE(n.is_string()) << n;
  }
  EXPECT_EQ((*record)["a"], Value::parse(R"([1,{"b":2}])"));
  EXPECT_EQ((*record)["z"], Value::parse("[3.5,-4]"));
  // A whole-number read takes none of them but the integers.
  std::optional<std::int64_t> number;
  // Whole values read as floats fail too: 1 followed by 308 zeros is a float here, and readInt
  // refuses it.
  EXPECT_EQ(readInt(&n, number), c.reads == Reads::Integer) << c.literal;
}

// digits(309) is 1 and 308 zeros, or 1e308, which is below the largest double of about 1.798e308;
// digits(310) is 1e309 and beyond it. The count must be at least 1, as count - 1 wraps around at
// 0.
std::string digits(std::size_t count) { return "1" + std::string(count - 1, '0'); }

// The value decides, not the look of the literal: 0.0001e312 is 1e308 and fits, 0.001e312 is 1e309
// and does not, and 1e-400 is too small for a double yet still reads as a float. Several invalid
// cases hold an oversized number inside broken text, such as 1-1E400, where the part after the
// first digit would be a literal of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberLiterals,
    testing::Values(NumberCase{"Overflow", "1E400", Reads::Unreadable},
                    NumberCase{"NegativeOverflow", "-1E400", Reads::Unreadable},
                    NumberCase{"OverflowWithFraction", "2.5e+400", Reads::Unreadable},
                    NumberCase{"HugeExponent", "1e99999999999999999999", Reads::Unreadable},
                    NumberCase{"Underflow", "1e-400", Reads::Float},
                    NumberCase{"NegativeUnderflow", "-1e-400", Reads::Float},
                    NumberCase{"HugeNegativeExponent", "1e-99999999999999999999", Reads::Float},
                    NumberCase{"ZeroWithHugeExponent", "0.000e400", Reads::Float},
                    NumberCase{"LargestDouble", "1.7976931348623157e308", Reads::Float},
                    NumberCase{"JustBeyondTheLargestDouble", "1.7976931348623159e308", Reads::Unreadable},
                    NumberCase{"Integer309Digits", digits(309), Reads::Float},
                    NumberCase{"Integer310Digits", digits(310), Reads::Unreadable},
                    NumberCase{"SmallFractionLargeExponentInRange", "0.0001e312", Reads::Float},
                    NumberCase{"SmallFractionLargeExponentBeyond", "0.001e312", Reads::Unreadable},
                    NumberCase{"IntegerBeyond64Bits", "123456789012345678901234567890", Reads::Float},
                    NumberCase{"Smallest64BitInteger", "-9223372036854775808", Reads::Integer},
                    NumberCase{"InAString", R"("1E400")", Reads::Text},
                    NumberCase{"InAStringAfterAQuote", R"("\"1E400")", Reads::Text},
                    // Text that is no JSON stays none.
                    NumberCase{"FollowedByALetter", "1E400x", Reads::InvalidText},
                    NumberCase{"FollowedByAFraction", "1E400.5", Reads::InvalidText},
                    NumberCase{"FollowedByAnExponent", "1E400e5", Reads::InvalidText},
                    NumberCase{"AfterANumber", "1-1E400", Reads::InvalidText},
                    NumberCase{"AfterAZero", "01E400", Reads::InvalidText},
                    NumberCase{"AfterAnOpenExponent", "1e--1E400", Reads::InvalidText},
                    NumberCase{"LongIntegerWithAnOpenFraction", digits(400) + ".", Reads::InvalidText},
                    NumberCase{"LongIntegerWithAnOpenExponent", digits(400) + "e", Reads::InvalidText}),
    testing_support::CaseName());

TEST(NumberLiterals, EachOneBeyondADoubleIsUnreadableWhereverItIs) {
  std::optional<Value> record =
      parseRecord(R"([1E400,2,{"a":-1E400,"b":[3,1e999,"1e999"],"a2":4},[[5e400]],6,{"r":7,"r":8E400}])");
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)[0].is_discarded());
  EXPECT_EQ((*record)[1], 2);
  EXPECT_TRUE((*record)[2]["a"].is_discarded());
  EXPECT_EQ((*record)[2]["b"][0], 3);
  EXPECT_TRUE((*record)[2]["b"][1].is_discarded());
  EXPECT_EQ((*record)[2]["b"][2], "1e999");
  EXPECT_EQ((*record)[2]["a2"], 4);
  EXPECT_TRUE((*record)[3][0][0].is_discarded());
  EXPECT_EQ((*record)[4], 6);
  // Here r is both repeated and, in its last value, beyond a double; the result is still one
  // marker.
  EXPECT_TRUE((*record)[5]["r"].is_discarded());
  // The optional is filled even when the whole document is the oversized number; the value inside
  // it is the marker.
  EXPECT_TRUE(parseRecord("1E400")->is_discarded());
  EXPECT_TRUE(RawValue::read(R"({"a":1E400,"b":[-1E400]})", 2));
  // The strict reader and the depth bound are unchanged.
  EXPECT_FALSE(parseLeading("1E400 x"));
  EXPECT_FALSE(RawValue::read("[[1E400]]", 1));
}

}  // namespace
}  // namespace kalo::json
