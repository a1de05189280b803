/*
 * Checks how one request line becomes a ProfileRequest or a RequestRefusal. Small builders
 * assemble valid JSON lines, the case tables bend them, and one parameterised test compares the
 * outcome with the expected refusal. The CheckOrder table fixes the order of the checks after
 * decoding: token, number of hints, adaptive flag, preferred route, container ticket, load hints,
 * probe hints. Decode stands for text or field types that cannot be read; apart from LineTooLong,
 * the other refusals are for readable values that break a rule. The last test calls
 * validContainerRequest on a struct directly, without parsing.
 */
#include "common/protocol/request.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalo::protocol {
namespace {

// The four ids have the form the parser requires, 24 lowercase hex digits. They differ from one
// another so that a swapped field shows and edited() can find one by its text.
const std::string kRev = "0123456789abcdef01234567";
const std::string kNet = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRouteA = "111111111111111111111111";
const std::string kRouteB = "222222222222222222222222";

// The extra fields go before the closing brace and must bring their own leading comma. Without
// them the hint satisfies the rules as it stands.
std::string hint(const std::string& fields = "") {
  return R"({"revision":")" + kRev + R"(","networkContext":")" + kNet + R"(","routeId":")" + kRouteA +
         R"(","until":1700000000,"bps":5000000,"direction":"down")" + fields + "}";
}

// Valid with its defaults, going from kRouteA to kRouteB. Passing kRouteB as the start makes a
// hint that points to itself, which is refused.
std::string probeHint(const std::string& from = kRouteA, const std::string& network = "wifi") {
  return R"({"fromId":")" + from + R"(","routeId":")" + kRouteB + R"(","revision":")" + kRev +
         R"(","until":1700000000,"direction":"up","network":")" + network + R"("})";
}

// Opens a request with a well-formed token so that a refusal comes from the rest, which is empty
// or starts with a comma.
std::string withToken(const std::string& rest) { return R"({"token":"aa.bb.cc")" + rest + "}"; }

// The hint with one literal replaced, e.g. edited(hint(), "5000000", "0").
std::string edited(std::string item, const std::string& from, const std::string& to) {
  // Replaces the first match and works on its own copy. The searched text must occur in the item:
  // otherwise find gives npos and replace throws std::out_of_range.
  return item.replace(item.find(from), from.size(), to);
}

// Sets adaptive, because hints without it are refused as HintsNeedAdaptive before their fields are
// looked at.
std::string adaptiveWithHints(const std::string& hints) {
  return withToken(R"(,"adaptive":true,"loadHints":[)" + hints + "]");
}
// With loadHints absent, a bad field in these hints is reported as LoadProbeHint.
std::string adaptiveWithProbeHints(const std::string& hints) {
  return withToken(R"(,"adaptive":true,"loadProbeHints":[)" + hints + "]");
}

std::string repeat(const std::string& item, int n) {
  std::string out;
  // Joins with commas and adds none at the ends: three repeats give item,item,item.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// The tables write {} for an accepted line, which makes the refusal an empty optional.
struct RequestCase {
  std::string name;
  std::string line;
  std::optional<RequestRefusal> refusal;  // empty: accepted
};

// Prints the name alone, since some lines run to tens of thousands of bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ParseRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, AcceptsOrRefusesForTheRightReason) {
  const RequestCase& c = GetParam();
  RequestParse result = parseRequest(c.line);
  if (!c.refusal) {
    // The message is built only when the assertion fails, so std::get is not reached for an
    // accepted request, where it would throw.
    EXPECT_TRUE(std::holds_alternative<ProfileRequest>(result))
        << "refused: " << describe(std::get<RequestRefusal>(result));
  } else {
    ASSERT_TRUE(std::holds_alternative<RequestRefusal>(result)) << "accepted";
    EXPECT_EQ(std::get<RequestRefusal>(result), *c.refusal) << describe(std::get<RequestRefusal>(result));
  }
}

using R = RequestRefusal;
// 4095 + 3 + 4094 = 8192 bytes in three parts, the longest token allowed; one more c makes the
// 8193 of the refused case.
const std::string kToken8192 = std::string(4095, 'a') + ".b." + std::string(4094, 'c');
// 32767 + 3 + 32766 = 65536 bytes, the longest ticket allowed.
const std::string kTicket65536 = std::string(32767, 'a') + ".b." + std::string(32766, 'c');

// Null counts as absent: null fields are accepted, a null document fails for its missing token,
// and a null hint fails as LoadHint rather than Decode. Wrong types, unknown keys and repeated
// keys, also in another case, are Decode. The hint counts sit on both sides of their limits: 4
// load hints and 32 probe hints pass, 5 and 33 are TooManyHints.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequest,
    testing::Values(
        RequestCase{"TokenOnly", R"({"token":"aa.bb.cc"})", {}},
        RequestCase{"BlanksAround", " \t{\"token\":\"a-_.b.c\"} \t ", {}},
        RequestCase{"KeysIgnoreCase", R"({"TOKEN":"a.b.c","Adaptive":true,"PREFERREDroute":")" + kRouteA + R"("})", {}},
        RequestCase{"NullsLeaveFieldsEmpty",
                    withToken(R"(,"containerTicket":null,"adaptive":null,"preferredRoute":null,"loadHints":null,)"
                              R"("loadProbeHints":null)"),
                    {}},
        RequestCase{"FullAdaptiveAtTheLimits",
                    withToken(R"(,"adaptive":true,"preferredRoute":")" + kRouteA + R"(","loadHints":[)" +
                              repeat(hint(), 4) + R"(],"loadProbeHints":[)" + repeat(probeHint(), 32) + "]"),
                    {}},
        RequestCase{"TicketWithHints",
                    withToken(R"(,"containerTicket":"x.y.z","adaptive":true,"loadHints":[)" + hint() + "]"),
                    {}},
        RequestCase{"TokenAt8192Bytes", R"({"token":")" + kToken8192 + R"("})", {}},
        RequestCase{"TicketAt65536Bytes", withToken(R"(,"containerTicket":")" + kTicket65536 + R"(")"), {}},
        RequestCase{"LineAt81919Bytes",
                    [] {
                      // The object has 17 bytes, so 81902 blanks follow. Blanks after the value
                      // are valid, which leaves the length as the sole point; with a line feed the
                      // line would fill the 81920 bytes LineSplitter allows.
                      std::string l = R"({"token":"a.b.c"})";
                      return l + std::string(81919 - l.size(), ' ');
                    }(),
                    {}},
        RequestCase{"LineAt81920Bytes",
                    [] {
                      // One blank more, and the line is refused for its length although its JSON
                      // is the same.
                      std::string l = R"({"token":"a.b.c"})";
                      return l + std::string(81920 - l.size(), ' ');
                    }(),
                    R::LineTooLong},

        RequestCase{"Empty", "", R::Decode}, RequestCase{"Blanks", "  \t ", R::Decode},
        RequestCase{"NotAnObject", R"(["aa.bb.cc"])", R::Decode},
        RequestCase{"SecondValue", R"({"token":"aa.bb.cc"} {"token":"aa.bb.cc"})", R::Decode},
        RequestCase{"TrailingText", R"({"token":"aa.bb.cc"}x)", R::Decode},
        RequestCase{"UnknownKey", withToken(R"(,"extra":1)"), R::Decode},
        RequestCase{"UnknownKeyInHint", withToken(R"(,"adaptive":true,"loadHints":[)" + hint(R"(,"x":1)") + "]"),
                    R::Decode},
        RequestCase{"RepeatedKey", R"({"token":"aa.bb.cc","token":"aa.bb.cc"})", R::Decode},
        RequestCase{"RepeatedKeyOtherCase", R"({"token":"aa.bb.cc","Token":"aa.bb.cc"})", R::Decode},
        RequestCase{"TokenNotString", R"({"token":7})", R::Decode},
        RequestCase{"AdaptiveAsText", withToken(R"(,"adaptive":"true")"), R::Decode},
        RequestCase{"HintsNotList", withToken(R"(,"adaptive":true,"loadHints":{})"), R::Decode},
        RequestCase{"HintNotObject", withToken(R"(,"adaptive":true,"loadHints":[1])"), R::Decode},
        RequestCase{"UntilAsFloat",
                    withToken(R"(,"adaptive":true,"loadProbeHints":[)" +
                              [] {
                                // 1.0 is whole in value but written as a float, so it fails while
                                // decoding and not in the range check for until.
                                std::string h = probeHint();
                                return h.replace(h.find("1700000000"), 10, "1.0");
                              }() +
                              "]"),
                    R::Decode},
        RequestCase{"BpsWithExponent",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // 1e3 would be 1000 and within the range for bps; the exponent
                                // alone makes it unreadable as an integer.
                                std::string h = hint();
                                return h.replace(h.find("5000000"), 7, "1e3");
                              }() +
                              "]"),
                    R::Decode},
        RequestCase{"UntilBeyondInt64",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // One above the largest signed 64-bit value. It is valid JSON but
                                // does not fit the integer field, so the reason is Decode and not
                                // LoadHint.
                                std::string h = hint();
                                return h.replace(h.find("1700000000"), 10, "9223372036854775808");
                              }() +
                              "]"),
                    R::Decode},

        RequestCase{"NoToken", "{}", R::Token}, RequestCase{"NullDocument", "null", R::Token},
        RequestCase{"TokenTwoParts", R"({"token":"aa.bb"})", R::Token},
        RequestCase{"TokenFourParts", R"({"token":"aa.bb.cc.dd"})", R::Token},
        RequestCase{"TokenEmptyPart", R"({"token":"aa..cc"})", R::Token},
        RequestCase{"TokenPadding", R"({"token":"aa.bb.cc="})", R::Token},
        RequestCase{"TokenTrailingNewline", R"({"token":"aa.bb.cc\n"})", R::Token},
        RequestCase{"TokenAt8193Bytes", R"({"token":")" + kToken8192 + R"(c"})", R::Token},

        RequestCase{"FiveLoadHints", withToken(R"(,"adaptive":true,"loadHints":[)" + repeat(hint(), 5) + "]"),
                    R::TooManyHints},
        RequestCase{"ThirtyThreeProbeHints",
                    withToken(R"(,"adaptive":true,"loadProbeHints":[)" + repeat(probeHint(), 33) + "]"),
                    R::TooManyHints},
        RequestCase{"HintsWithoutAdaptive", withToken(R"(,"loadHints":[)" + hint() + "]"), R::HintsNeedAdaptive},
        RequestCase{"ProbeHintsAdaptiveFalse", withToken(R"(,"adaptive":false,"loadProbeHints":[)" + probeHint() + "]"),
                    R::HintsNeedAdaptive},
        RequestCase{"PreferredRouteWithoutAdaptive", withToken(R"(,"preferredRoute":")" + kRouteA + R"(")"),
                    R::PreferredRoute},
        RequestCase{"PreferredRouteUpperCase",
                    withToken(R"(,"adaptive":true,"preferredRoute":"AAAAAAAAAAAAAAAAAAAAAAAA")"), R::PreferredRoute},
        RequestCase{"PreferredRoute23Digits",
                    withToken(R"(,"adaptive":true,"preferredRoute":"11111111111111111111111")"), R::PreferredRoute},
        RequestCase{"TicketWithPreferredRoute",
                    withToken(R"(,"containerTicket":"x.y.z","adaptive":true,"preferredRoute":")" + kRouteA + R"(")"),
                    R::ContainerTicket},
        RequestCase{"TicketTwoParts", withToken(R"(,"containerTicket":"x.y")"), R::ContainerTicket},
        RequestCase{"TicketAt65537Bytes", withToken(R"(,"containerTicket":")" + kTicket65536 + R"(c")"),
                    R::ContainerTicket},

        RequestCase{"HintBpsZero",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // 0 is read without trouble as an integer; the lower bound of bps
                                // refuses it, hence LoadHint.
                                std::string h = hint();
                                return h.replace(h.find("5000000"), 7, "0");
                              }() +
                              "]"),
                    R::LoadHint},
        RequestCase{"HintBpsAtMaximum",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // The upper bound of bps is inclusive, so this value passes.
                                std::string h = hint();
                                return h.replace(h.find("5000000"), 7, "100000000000");
                              }() +
                              "]"),
                    {}},
        RequestCase{"HintBpsAboveMaximum",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // One above the maximum, still far inside 64 bits, so the refusal
                                // comes from the rule and not from decoding.
                                std::string h = hint();
                                return h.replace(h.find("5000000"), 7, "100000000001");
                              }() +
                              "]"),
                    R::LoadHint},
        RequestCase{"HintUntilZero",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // The until field has to be positive: 0 is refused here, and the
                                // FieldRules table accepts 1 and refuses -5.
                                std::string h = hint();
                                return h.replace(h.find("1700000000"), 10, "0");
                              }() +
                              "]"),
                    R::LoadHint},
        RequestCase{"HintBadDirection",
                    withToken(R"(,"adaptive":true,"loadHints":[)" +
                              [] {
                                // The type is right but the word is not an accepted direction, so
                                // the hint decodes and then fails the rule.
                                std::string h = hint();
                                return h.replace(h.find("down"), 4, "both");
                              }() +
                              "]"),
                    R::LoadHint},
        RequestCase{"HintNull", withToken(R"(,"adaptive":true,"loadHints":[null])"), R::LoadHint},
        RequestCase{"ProbeHintToItself", withToken(R"(,"adaptive":true,"loadProbeHints":[)" + probeHint(kRouteB) + "]"),
                    R::LoadProbeHint},
        RequestCase{"ProbeHintBadNetwork",
                    withToken(R"(,"adaptive":true,"loadProbeHints":[)" + probeHint(kRouteA, "satellite") + "]"),
                    R::LoadProbeHint}),
    testing_support::CaseName());

// Mostly one field is changed in an otherwise valid hint. substr(1) cuts an id to 23 digits, one
// short; upper-case letters and a g are refused as well. Cutting out the direction takes its comma
// along, so the JSON stays valid and the missing field itself is refused. The last case gives four
// probe hints for the same pair of routes that differ in network, and all are accepted.
INSTANTIATE_TEST_SUITE_P(
    FieldRules, ParseRequest,
    testing::Values(
        RequestCase{"HintRevisionShort", adaptiveWithHints(edited(hint(), kRev, kRev.substr(1))), R::LoadHint},
        RequestCase{"HintNetworkContextUpperCase", adaptiveWithHints(edited(hint(), kNet, "AAAAAAAAAAAAAAAAAAAAAAAA")),
                    R::LoadHint},
        RequestCase{"HintRouteIdNotHex", adaptiveWithHints(edited(hint(), kRouteA, "11111111111111111111111g")),
                    R::LoadHint},
        RequestCase{"HintUntilNegative", adaptiveWithHints(edited(hint(), "1700000000", "-5")), R::LoadHint},
        RequestCase{"HintUntilOne", adaptiveWithHints(edited(hint(), "1700000000", "1")), {}},
        RequestCase{"HintBpsOne", adaptiveWithHints(edited(hint(), "5000000", "1")), {}},
        RequestCase{"HintWithoutDirection", adaptiveWithHints(edited(hint(), R"(,"direction":"down")", "")),
                    R::LoadHint},
        RequestCase{"ProbeRevisionShort", adaptiveWithProbeHints(edited(probeHint(), kRev, kRev.substr(1))),
                    R::LoadProbeHint},
        RequestCase{"ProbeRouteIdShort", adaptiveWithProbeHints(edited(probeHint(), kRouteB, kRouteB.substr(1))),
                    R::LoadProbeHint},
        RequestCase{"ProbeFromIdShort", adaptiveWithProbeHints(edited(probeHint(), kRouteA, kRouteA.substr(1))),
                    R::LoadProbeHint},
        RequestCase{"ProbeUntilZero", adaptiveWithProbeHints(edited(probeHint(), "1700000000", "0")), R::LoadProbeHint},
        RequestCase{"ProbeBadDirection", adaptiveWithProbeHints(edited(probeHint(), R"("up")", R"("left")")),
                    R::LoadProbeHint},
        RequestCase{"ProbeEveryNetwork",
                    adaptiveWithProbeHints(probeHint(kRouteA, "wifi") + "," + probeHint(kRouteA, "cellular") + "," +
                                           probeHint(kRouteA, "ethernet") + "," + probeHint(kRouteA, "other")),
                    {}}),
    testing_support::CaseName());

// Lines with two faults: the refusal names the check that runs first.
INSTANTIATE_TEST_SUITE_P(
    CheckOrder, ParseRequest,
    testing::Values(RequestCase{"BadTokenBeforeTooManyHints",
                                R"({"token":"a.b","adaptive":true,"loadHints":[)" + repeat(hint(), 5) + "]}", R::Token},
                    RequestCase{"TooManyHintsBeforeAdaptive", withToken(R"(,"loadHints":[)" + repeat(hint(), 5) + "]"),
                                R::TooManyHints},
                    RequestCase{"AdaptiveBeforePreferredRoute",
                                withToken(R"(,"preferredRoute":"bad","loadHints":[)" + hint() + "]"),
                                R::HintsNeedAdaptive},
                    RequestCase{"PreferredRouteBeforeTicket",
                                withToken(R"(,"containerTicket":"x.y","preferredRoute":")" + kRouteA + R"(")"),
                                R::PreferredRoute},
                    RequestCase{"TicketBeforeHints",
                                withToken(R"(,"containerTicket":"x.y","adaptive":true,"loadHints":[)" +
                                          edited(hint(), "5000000", "0") + "]"),
                                R::ContainerTicket},
                    RequestCase{"LoadHintsBeforeProbeHints",
                                withToken(R"(,"adaptive":true,"loadHints":[)" + edited(hint(), "5000000", "0") +
                                          R"(],"loadProbeHints":[)" + probeHint(kRouteB) + "]"),
                                R::LoadHint},
                    RequestCase{"ByteOrderMark",
                                "\xEF\xBB\xBF"
                                R"({"token":"aa.bb.cc"})",
                                R::Decode}),
    testing_support::CaseName());

// The cases at and just above the limits rest on these lengths; a slip in the arithmetic would
// move them off the boundary.
TEST(ParseRequest, LimitFixturesHaveTheirSizes) {
  EXPECT_EQ(kToken8192.size(), 8192u);
  EXPECT_EQ(kTicket65536.size(), 65536u);
}

// One key is in upper case to show that its value arrives too. A ticket rules out a preferred
// route, so that field is checked as empty.
TEST(ParseRequest, DecodesEveryField) {
  RequestParse result = parseRequest(withToken(R"(,"containerTicket":"x.y.z","ADAPTIVE":true,"loadHints":[)" + hint() +
                                               R"(],"loadProbeHints":[)" + probeHint() + "]"));
  ASSERT_TRUE(std::holds_alternative<ProfileRequest>(result));
  const auto& r = std::get<ProfileRequest>(result);
  // The hints are listed by position and follow the field order of their structs. kRouteA and
  // kRouteB differ, so a swap of the two ids in the probe hint would fail the comparison.
  ProfileRequest expected{
      .token = "aa.bb.cc",
      .containerTicket = "x.y.z",
      .adaptive = true,
      .preferredRoute = "",
      .loadHints = {{kRev, kNet, kRouteA, 1700000000, 5000000, "down"}},
      .loadProbeHints = {{kRouteA, kRouteB, kRev, 1700000000, "up", "wifi"}},
  };
  EXPECT_EQ(r, expected);
}

// One request is changed step by step, so later checks build on the earlier changes.
TEST(ValidContainerRequest, NeedsAdaptiveForHints) {
  ProfileRequest r;
  r.token = "a.b.c";
  r.containerTicket = "x.y.z";
  EXPECT_TRUE(validContainerRequest(r));
  // An empty hint is enough: with adaptive set the request passes below, so the fields of a hint
  // are not judged here, whereas parseRequest refuses such a hint.
  r.loadHints.push_back({});
  EXPECT_FALSE(validContainerRequest(r));
  r.adaptive = true;
  EXPECT_TRUE(validContainerRequest(r));
  r.preferredRoute = kRouteA;
  // The id is well-formed and adaptive is set, so the refusal comes from a ticket and a preferred
  // route standing together.
  EXPECT_FALSE(validContainerRequest(r));
}

}  // namespace
}  // namespace kalo::protocol
