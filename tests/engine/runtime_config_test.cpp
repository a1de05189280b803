#include "engine/runtime_config.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

namespace kalo::engine {
namespace {

const std::string kRuntime = "0123456789abcdef01234567";
const std::string kRevA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// A configuration as the rewrite writes it (keys sorted), from its parts.
struct Parts {
  std::string runtime = kRuntime;
  std::string revision = kRevA;
  std::string loadQuality = "true";
  std::string hints = R"([{"bps":5,"route":"r1"}])";
  std::string probes = "";
  std::string inbounds = R"([{"tag":"tun"}])";
  std::string outbounds = R"([{"tag":"r1"}])";
  std::string routes = R"({"r1":{"routeId":"111111111111111111111111","tech":"vless"}})";
  std::string extraMeta = "";
};

std::string build(const Parts& p) {
  std::string meta = R"({"kaloLoadHints":)" + p.hints;
  if (!p.probes.empty()) meta += R"(,"kaloLoadProbeHints":)" + p.probes;
  meta += R"(,"kaloLoadQuality":)" + p.loadQuality + R"(,"kaloRouteRevision":")" + p.revision + R"(","kaloRoutes":)" +
          p.routes;
  if (!p.runtime.empty()) meta += R"(,"kaloRuntime":")" + p.runtime + "\"";
  meta += p.extraMeta + "}";
  return R"({"inbounds":)" + p.inbounds + R"(,"meta":)" + meta + R"(,"outbounds":)" + p.outbounds + "}";
}

struct SameCase {
  std::string name;
  std::string current;
  std::string next;
  bool same;
};
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class SameRuntimeConfig : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameRuntimeConfig, Decides) {
  EXPECT_EQ(sameRuntimeConfig(GetParam().current, GetParam().next), GetParam().same);
}

Parts with(std::function<void(Parts&)> edit) {
  Parts p;
  edit(p);
  return p;
}

const std::string kBase = build(Parts{});

INSTANTIATE_TEST_SUITE_P(
    Cases, SameRuntimeConfig,
    ::testing::Values(
        SameCase{"ByteIdentical", kBase, kBase, true},
        SameCase{"ByteIdenticalEvenIfUnreadable", "not json", "not json", true},
        // With a valid runtime id, only the fingerprint counts.
        SameCase{"OtherOutboundsSameFingerprint", kBase, build(with([](Parts& p) { p.outbounds = "[]"; })), true},
        SameCase{"OtherRoutesSameFingerprint", kBase, build(with([](Parts& p) { p.routes = "{}"; })), true},
        SameCase{"OtherRuntime", kBase, build(with([](Parts& p) { p.runtime = "1123456789abcdef01234567"; })), false},
        SameCase{"OtherInbounds", kBase, build(with([](Parts& p) { p.inbounds = R"([{"tag":"tun","x":1}])"; })), false},
        SameCase{"OtherLoadQuality", kBase, build(with([](Parts& p) { p.loadQuality = "false"; })), false},
        SameCase{"OtherRevisionWithLoadQuality", kBase, build(with([](Parts& p) { p.revision = kRevB; })), false},
        SameCase{"OtherRevisionWithoutLoadQuality", build(with([](Parts& p) { p.loadQuality = "false"; })),
                 build(with([](Parts& p) {
                   p.loadQuality = "false";
                   p.revision = kRevB;
                 })),
                 true},
        SameCase{"OtherLoadHints", kBase, build(with([](Parts& p) { p.hints = R"([{"bps":6,"route":"r1"}])"; })),
                 false},
        SameCase{"ProbeHintsAdded", kBase, build(with([](Parts& p) { p.probes = R"([{"from":"r1"}])"; })), false},
        SameCase{"HintsNumberLiteralDiffers", kBase,
                 build(with([](Parts& p) { p.hints = R"([{"bps":5.0,"route":"r1"}])"; })), false},
        // Without a valid runtime id on both sides, everything but the route
        // revision and route directory counts.
        SameCase{"NoRuntimeOtherRevisionAndRoutes", build(with([](Parts& p) { p.runtime = ""; })),
                 build(with([](Parts& p) {
                   p.runtime = "";
                   p.revision = kRevB;
                   p.routes = "{}";
                 })),
                 true},
        SameCase{"NoRuntimeOtherOutbounds", build(with([](Parts& p) { p.runtime = ""; })), build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = "[]";
                 })),
                 false},
        SameCase{"OneSideWithoutRuntimeOtherOutbounds", kBase, build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = "[]";
                 })),
                 false},
        SameCase{"UpperCaseRuntimeFallsBackToSplit",
                 build(with([](Parts& p) { p.runtime = "0123456789ABCDEF01234567"; })), build(with([](Parts& p) {
                   p.runtime = "0123456789ABCDEF01234567";
                   p.routes = "{}";
                 })),
                 true},
        SameCase{"NoRuntimeExtraMetaKey", build(with([](Parts& p) { p.runtime = ""; })), build(with([](Parts& p) {
                   p.runtime = "";
                   p.extraMeta = R"(,"kaloMore":1)";
                 })),
                 false},
        SameCase{"NoRuntimeMetaNotObject", R"({"inbounds":[],"meta":[]})", R"({"inbounds":[],"meta":[]} )", false},
        // Numbers beyond the range of a double compare as written.
        SameCase{"NumberBeyondADoubleSameFingerprint", kBase,
                 build(with([](Parts& p) { p.outbounds = R"([{"n":1E400}])"; })), true},
        SameCase{"NoRuntimeNumbersBeyondADoubleAlike", build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = R"([{"n":1E400}])";
                 })),
                 build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = R"([{"n":1E400}])";
                 })),
                 true},
        SameCase{"NoRuntimeNumbersBeyondADoubleSpelledOtherwise", build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = R"([{"n":1E400}])";
                 })),
                 build(with([](Parts& p) {
                   p.runtime = "";
                   p.outbounds = R"([{"n":1e400}])";
                 })),
                 false},
        SameCase{"UnreadableNext", kBase, "{", false}, SameCase{"NullConfigurations", "null", " null", false}),
    testing_support::CaseName());

TEST(SameFingerprint, DecidesOnlyWithValidRuntimeIdsOnBothSides) {
  EXPECT_TRUE(sameFingerprint(kBase, kBase).decided);
  EXPECT_FALSE(sameFingerprint(kBase, build(with([](Parts& p) { p.runtime = "short"; }))).decided);
  EXPECT_FALSE(sameFingerprint(kBase, R"({"meta":{"kaloRuntime":7}})").decided);
  EXPECT_FALSE(sameFingerprint(kBase, "[]").decided);
}

TEST(SplitRuntimeMeta, DropsOnlyTheFreelyChangingMetaKeys) {
  auto split = splitRuntimeMeta(R"({"a":1,"meta":{"kaloRouteRevision":"x","kaloRoutes":{},"kaloRuntime":"r"}})");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->members, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(split->meta, (std::map<std::string, std::string>{{"kaloRuntime", "\"r\""}}));
  EXPECT_FALSE(splitRuntimeMeta(R"({"meta":null})"));
  EXPECT_FALSE(splitRuntimeMeta("[]"));
}

}  // namespace
}  // namespace kalo::engine
