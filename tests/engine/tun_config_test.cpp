#include "engine/tun_config.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kalo::engine {
namespace {

using Json = nlohmann::json;
using protocol::LoadHint;
using protocol::LoadProbeHint;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRevision = "89abcdef0123456789abcdef";
const std::string kNet = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kId1 = "111111111111111111111111";
const std::string kId2 = "222222222222222222222222";
const std::string kId3 = "333333333333333333333333";
const std::string kId9 = "999999999999999999999999";

std::string readFile(const std::string& name) {
  std::ifstream in(std::string(KALO_TEST_DATA_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

LoadHint hint(const std::string& routeId, std::int64_t untilFromNow, const std::string& revision = kRevision,
              std::int64_t bps = 5'000'000) {
  return {revision, kNet, routeId, kNow + untilFromNow, bps, "down"};
}
LoadProbeHint probe(const std::string& from, const std::string& to, std::int64_t untilFromNow) {
  return {from, to, kRevision, kNow + untilFromNow, "up", "cellular"};
}

std::string configOf(const TunConfig& result) {
  if (auto* error = std::get_if<TunConfigError>(&result)) {
    ADD_FAILURE() << "rewrite failed: " << error->message;
    return {};
  }
  return std::get<std::string>(result);
}

// The golden file holds the configuration byte for byte, on one line.
// KALO_UPDATE_GOLDEN=1 rewrites the file.
void expectGolden(const std::string& config, const std::string& goldenName) {
  const std::string path = std::string(KALO_TEST_DATA_DIR) + "/" + goldenName;
  if (std::getenv("KALO_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << config << "\n";
  EXPECT_EQ(config + "\n", readFile(goldenName));
}

TEST(ForTunnelWithHints, RewritesAFullProfile) {
  std::vector<LoadHint> hints{
      hint(kId1, 3600),                            // taken, as r-de-1 (the tag without "last-")
      hint(kId2, 21720),                           // taken at the edge of the window, as last-nl-a
      hint(kId3, 21721),                           // beyond the window
      hint(kId3, 60, "0123456789abcdef01234567"),  // another route revision
      hint(kId9, 60),                              // a route the profile does not list
      hint(kId3, 0),                               // not in the future
      hint(kId3, 60),                              // taken
      hint(kId1, 120, kRevision, 7),               // taken, the fourth
      hint(kId2, 100),                             // a fifth is left out
  };
  std::vector<LoadProbeHint> probes{probe(kId1, kId2, 1020), probe(kId1, kId3, 1021), probe(kId1, kId9, 60),
                                    probe(kId3, kId1, 1)};
  expectGolden(configOf(forTunnelWithHints(readFile("full_profile.json"), hints, probes, kNow)), "full_config.json");
}

TEST(ForTunnelWithHints, WritesTheMinimalConfigurationExactly) {
  EXPECT_EQ(configOf(forTunnelWithHints(readFile("minimal_profile.json"), {}, {}, kNow)),
            R"({"dns":{"servers": ["::1"]},)"
            R"("inbounds":[{"port":0,"protocol":"tun","settings":{"autoOutboundsInterface":"auto",)"
            R"("autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoSystemWfpBlockLeak":["dns"],"dns":["10.67.0.2"],)"
            R"("gateway":["10.67.0.1/30","fd60:4:6b61::1/126"],"mtu":1500,"name":"kalozuna0"},"tag":"tun"}],)"
            R"("log":{"access":"none","loglevel":"warning"},)"
            R"("outbounds":[{"tag": "only"},{"tag":"kalo-system-dns","protocol":"dns","settings":{}}],)"
            R"("routing":{"rules":[{"inboundTag":["tun"],"ip":["10.67.0.2","fd60:4:6b61::2"],)"
            R"("outboundTag":"kalo-system-dns","port":"53","type":"field"}]}})");
}

struct ErrorCase {
  std::string name;
  std::string profile;
  std::string message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RewriteErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RewriteErrors, NameTheirCause) {
  TunConfig result = forTunnelWithHints(GetParam().profile, {}, {}, kNow);
  ASSERT_TRUE(std::holds_alternative<TunConfigError>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<TunConfigError>(result).message, GetParam().message);
}

// A profile with every required member in order, with one member replaced.
std::string profileWith(const std::string& name, const std::string& value) {
  Json p = Json::parse(R"({"outbounds":[{"tag":"a"}],"routing":{"rules":[]},"inbounds":[],)"
                       R"("dns":{"servers":["1.1.1.1"]}})");
  if (value.empty()) {
    p.erase(name);
  } else {
    p[name] = Json::parse(value);
  }
  return p.dump();
}

const std::string kMissing = "missing Auto configuration";
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteErrors,
    ::testing::Values(ErrorCase{"NotJson", "{", "invalid profile"}, ErrorCase{"Null", "null", "invalid profile"},
                      ErrorCase{"List", "[]", "invalid profile"},
                      ErrorCase{"RepeatedMember", R"({"dns":{},"dns":{}})", "invalid profile"},
                      ErrorCase{"NoOutbounds", profileWith("outbounds", ""), kMissing},
                      ErrorCase{"EmptyOutbounds", profileWith("outbounds", "[]"), kMissing},
                      ErrorCase{"NullOutbounds", profileWith("outbounds", "null"), kMissing},
                      ErrorCase{"NullRouting", profileWith("routing", "null"), kMissing},
                      ErrorCase{"RoutingList", profileWith("routing", "[]"), kMissing},
                      ErrorCase{"NoInbounds", profileWith("inbounds", ""), kMissing},
                      ErrorCase{"InboundsObject", profileWith("inbounds", "{}"), kMissing},
                      ErrorCase{"InboundNotObject", profileWith("inbounds", "[1]"), kMissing},
                      ErrorCase{"InboundNull", profileWith("inbounds", "[null]"), kMissing},
                      ErrorCase{"NoDns", profileWith("dns", ""), kMissing},
                      ErrorCase{"DnsText", profileWith("dns", R"("1.1.1.1")"), kMissing},
                      ErrorCase{"ServersObject", profileWith("dns", R"({"servers":{}})"), kMissing},
                      ErrorCase{"NullDns", profileWith("dns", "null"), "no resolver"},
                      ErrorCase{"NoServers", profileWith("dns", "{}"), "no resolver"},
                      ErrorCase{"OnlyUrlsAndNames",
                                profileWith("dns", R"({"servers":["https://1.1.1.1/dns-query","localhost",)"
                                                   R"({"address":"8.8.8.8"},"1.1.1.1:53","[::1]","fe80::1%eth0"]})"),
                                "no resolver"},
                      ErrorCase{"NoRules", profileWith("routing", "{}"), "routing rules missing"},
                      ErrorCase{"RulesObject", profileWith("routing", R"({"rules":{}})"),
                                "routing rules are not a list"}),
    testing_support::CaseName());

TEST(ForTunnelWithHints, PassesOnTheProfilesMembersAsWritten) {
  // Key order, number spelling, escapes and white space survive in every
  // member the rewrite copies or extends; only the engine's own parts are
  // written by the engine.
  const std::string profile =
      R"({"outbounds":[ {"tag":"b","n":123456789012345678901234567890} , {"z":1,"a":2} ],)"
      R"("routing":{"z":"last", "rules":[ {"y":1,"x":2.50} ],"a":1E2},)"
      R"("inbounds":[{"sniffing":{"z":true, "a":"A"}}],)"
      R"("dns":{ "servers":["1.1.1.1"],"hosts":{"b":1,"a":2} },"observatory":{"z":[ ]},)"
      R"("burstObservatory":"é","policy":{"levels":{"0":{"z":1,"a":123456789012345678901234567890}}}})";
  EXPECT_EQ(configOf(forTunnelWithHints(profile, {}, {}, kNow)),
            R"({"burstObservatory":"é","dns":{ "servers":["1.1.1.1"],"hosts":{"b":1,"a":2} },)"
            R"("inbounds":[{"port":0,"protocol":"tun","settings":{"autoOutboundsInterface":"auto",)"
            R"("autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoSystemWfpBlockLeak":["dns"],"dns":["10.67.0.2"],)"
            R"("gateway":["10.67.0.1/30","fd60:4:6b61::1/126"],"mtu":1500,"name":"kalozuna0"},)"
            R"("sniffing":{"z":true, "a":"A"},"tag":"tun"}],"log":{"access":"none","loglevel":"warning"},)"
            R"("observatory":{"z":[ ]},)"
            R"("outbounds":[{"tag":"b","n":123456789012345678901234567890},{"z":1,"a":2},)"
            R"({"tag":"kalo-system-dns","protocol":"dns","settings":{}}],)"
            R"("policy":{"levels":{"0":{"z":1,"a":123456789012345678901234567890}}},)"
            R"("routing":{"z":"last","rules":[{"inboundTag":["tun"],"ip":["10.67.0.2","fd60:4:6b61::2"],)"
            R"("outboundTag":"kalo-system-dns","port":"53","type":"field"},{"y":1,"x":2.50}],"a":1E2}})");
}

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct DepthCase {
  std::string name;
  std::string member;
  std::string value;
  bool accepted;
};
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class ProfileDepth : public ::testing::TestWithParam<DepthCase> {};

// The profile object is the first level; a member's value starts at the second.
TEST_P(ProfileDepth, IsBoundedBeforeTheProfileIsTakenApart) {
  const DepthCase& c = GetParam();
  std::string profile = profileWith("outbounds", "");
  profile.insert(1, R"("outbounds":[{"tag":"a"}],")" + c.member + "\":" + c.value + ",");
  TunConfig result = forTunnelWithHints(profile, {}, {}, kNow);
  if (!c.accepted) {
    ASSERT_TRUE(std::holds_alternative<TunConfigError>(result));
    EXPECT_EQ(std::get<TunConfigError>(result).message, "invalid profile");
    return;
  }
  ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<TunConfigError>(result).message;
  if (c.member == "policy") {
    EXPECT_NE(std::get<std::string>(result).find("\"policy\":" + c.value), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileDepth,
                         ::testing::Values(DepthCase{"PolicyOf70000Lists", "policy", nestedArrays(70000), false},
                                           DepthCase{"PolicyAtTheBound", "policy", nestedArrays(511), true},
                                           DepthCase{"PolicyBeyondTheBound", "policy", nestedArrays(512), false},
                                           DepthCase{"MetaBeyondTheBound", "meta",
                                                     R"({"kaloRoutes":)" + nestedArrays(511) + "}", false},
                                           DepthCase{"IgnoredMemberBeyondTheBound", "api", nestedArrays(512), false},
                                           DepthCase{"UnclosedLists", "policy", std::string(70000, '['), false}),
                         testing_support::CaseName());

struct RepeatCase {
  std::string name;
  std::string profile;
  std::string outcome;              // "accepted", "no meta" or the error
  std::vector<std::string> kept{};  // pieces of the profile that the configuration holds as written
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

// Values that cannot be read: a repeated name, a number beyond a double
// (such as 1E400). They pass on where the rewrite copies or ignores them.
class UnreadableValues : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(UnreadableValues, CountOnlyWhereTheRewriteReadsThem) {
  const RepeatCase& c = GetParam();
  TunConfig result = forTunnelWithHints(c.profile, {}, {}, kNow);
  if (auto* error = std::get_if<TunConfigError>(&result)) {
    EXPECT_EQ(error->message, c.outcome);
    return;
  }
  const std::string& config = std::get<std::string>(result);
  EXPECT_EQ(config.find("\"meta\"") == std::string::npos ? "no meta" : "accepted", c.outcome) << config;
  for (const std::string& piece : c.kept) EXPECT_NE(config.find(piece), std::string::npos) << piece << " in " << config;
}

// A profile with a meta block, and `extra` inserted before its last member.
std::string repeatProfile(const std::string& extra, const std::string& metaExtra = "") {
  return R"({"outbounds":[{"tag":"a"}],"routing":{"rules":[]},"inbounds":[{"tag":"x"}],)"
         R"("dns":{"servers":["1.1.1.1"]},)" +
         extra + R"("meta":{"kaloRouteRevision":")" + kRevision + "\"" + metaExtra + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    RepeatedNames, UnreadableValues,
    ::testing::Values(
        RepeatCase{"InsidePolicy", repeatProfile(R"("policy":{"a":1,"a":2},)"), "accepted"},
        RepeatCase{"UnreadMemberTwice", repeatProfile(R"("log":1,"log":2,)"), "accepted"},
        RepeatCase{"InsideAnOutbound",
                   R"({"outbounds":[{"tag":"a","tag":"b"}],"routing":{"rules":[]},"inbounds":[],)"
                   R"("dns":{"servers":["::1"]}})",
                   "no meta"},
        RepeatCase{"InsideARule",
                   R"({"outbounds":[{}],"routing":{"rules":[{"ip":1,"ip":2}]},"inbounds":[],)"
                   R"("dns":{"servers":["1.1.1.1",{"a":1,"a":1}]}})",
                   "no meta"},
        RepeatCase{"InsideAnUnreadMetaKey", repeatProfile("", R"(,"kaloMobileLease":{"t":1,"t":2})"), "accepted"},
        RepeatCase{"UnreadRoutingMemberTwice",
                   R"({"outbounds":[{}],"routing":{"x":1,"rules":[],"x":2},"inbounds":[],"dns":{"servers":["::1"]}})",
                   "no meta"},
        RepeatCase{"OutboundsTwice", repeatProfile(R"("outbounds":[{"tag":"b"}],)"), "invalid profile"},
        RepeatCase{"PolicyTwice", repeatProfile(R"("policy":{},"policy":{},)"), "invalid profile"},
        RepeatCase{"MetaTwice", repeatProfile(R"("meta":{},)"), "invalid profile"},
        RepeatCase{"RulesTwice",
                   R"({"outbounds":[{}],"routing":{"rules":[],"rules":[]},"inbounds":[],"dns":{"servers":["::1"]}})",
                   "invalid profile"},
        RepeatCase{"ServersTwice",
                   R"({"outbounds":[{}],"routing":{"rules":[]},"inbounds":[],"dns":{"servers":[],"servers":["::1"]}})",
                   "invalid profile"},
        RepeatCase{"SniffingTwice",
                   R"({"outbounds":[{}],"routing":{"rules":[]},"inbounds":[{"sniffing":{},"sniffing":{}}],)"
                   R"("dns":{"servers":["::1"]}})",
                   "invalid profile"},
        // Inside meta a repeated known key makes the block unreadable, and so absent.
        RepeatCase{"MetaRevisionTwice", repeatProfile("", R"(,"kaloRouteRevision":")" + kRevision + "\""), "no meta"},
        RepeatCase{"RouteTagTwice",
                   repeatProfile("", R"(,"kaloRoutes":{"r1":{"routeId":")" + kId1 + R"(","tech":"vless"},"r1":{}})"),
                   "no meta"}),
    testing_support::CaseName());

const std::string kRoute1 = R"("r1":{"routeId":")" + kId1 + R"(","tech":"vless")";

INSTANTIATE_TEST_SUITE_P(
    NumbersBeyondRange, UnreadableValues,
    ::testing::Values(
        RepeatCase{"InCopiedMembers",
                   R"({"outbounds":[{"tag":"a","n":1E400}],"routing":{"rules":[{"x":-1E400}],"a":1e-400},)"
                   R"("inbounds":[{"sniffing":{"n":1E400}}],"dns":{"servers":["1.1.1.1",1E400]},)"
                   R"("observatory":1E400,"burstObservatory":[-1E400],)"
                   R"("policy":{"z":123456789012345678901234567890,"y":1e99999},)"
                   R"("meta":{"kaloRouteRevision":")" +
                       kRevision + R"("}})",
                   "accepted",
                   {R"({"tag":"a","n":1E400})", R"({"x":-1E400}],"a":1e-400})", R"("sniffing":{"n":1E400})",
                    R"("dns":{"servers":["1.1.1.1",1E400]})", R"("observatory":1E400)",
                    R"("burstObservatory":[-1E400])", R"("policy":{"z":123456789012345678901234567890,"y":1e99999})"}},
        RepeatCase{"InAnIgnoredMember", repeatProfile(R"("log":{"level":1E400},)"), "accepted"},
        RepeatCase{"InAnUnreadMetaKey", repeatProfile("", R"(,"kaloMobileLease":{"t":1E400})"), "accepted"},
        RepeatCase{"InAnUnreadRouteKey",
                   repeatProfile("", R"(,"kaloLoadQuality":true,"kaloRoutes":{)" + kRoute1 + R"(,"weight":1E400}})"),
                   "accepted",
                   {"{" + kRoute1 + "}"}},
        RepeatCase{"ForTheProfile", "1E400", "invalid profile"},
        RepeatCase{"ForTheOutbounds",
                   R"({"outbounds":1E400,"routing":{"rules":[]},"inbounds":[],"dns":{"servers":["::1"]}})", kMissing},
        RepeatCase{"ForTheServers",
                   R"({"outbounds":[{}],"routing":{"rules":[]},"inbounds":[],"dns":{"servers":-1E400}})", kMissing},
        RepeatCase{"ForTheRules",
                   R"({"outbounds":[{}],"routing":{"rules":1E400},"inbounds":[],"dns":{"servers":["::1"]}})",
                   "routing rules are not a list"},
        // A known meta key of the wrong type makes the block absent.
        RepeatCase{"ForTheRouteRevision",
                   R"({"outbounds":[{}],"routing":{"rules":[]},"inbounds":[],"dns":{"servers":["::1"]},)"
                   R"("meta":{"kaloRouteRevision":1E400}})",
                   "no meta"},
        RepeatCase{"ForTheLoadSwitch", repeatProfile("", R"(,"kaloLoadQuality":1E400)"), "no meta"},
        RepeatCase{"ForARouteId", repeatProfile("", R"(,"kaloRoutes":{"r1":{"routeId":1E400,"tech":"vless"}})"),
                   "no meta"}),
    testing_support::CaseName());

TEST(ForTunnelWithHints, AcceptsAPlainAddressBesideUrls) {
  std::string profile = profileWith("dns", R"({"servers":["https://dns.example/dns-query","9.9.9.9"]})");
  Json config = Json::parse(configOf(forTunnelWithHints(profile, {}, {}, kNow)));
  EXPECT_EQ(config["dns"]["servers"], Json::parse(R"(["https://dns.example/dns-query","9.9.9.9"])"));
  EXPECT_FALSE(config.contains("meta"));
}

// trustedLoadMeta on a meta block with routes r1 and r2 (ids 1 and 2).
std::optional<Json> metaOf(const std::string& metaText, const std::vector<LoadHint>& hints = {},
                           const std::vector<LoadProbeHint>& probes = {}) {
  Json meta = Json::parse(metaText);
  return trustedLoadMeta(&meta, hints, probes, kNow);
}

const std::string kRoutes =
    R"({"r1":{"routeId":")" + kId1 + R"(","tech":"vless"},"r2":{"routeId":")" + kId2 + R"(","tech":"shadowsocks"}})";

std::string meta(const std::string& extra) {
  return R"({"kaloRouteRevision":")" + kRevision + R"(","kaloRuntime":"0123456789abcdef01234567")" + extra + "}";
}

TEST(TrustedLoadMeta, NeedsAValidRouteRevision) {
  EXPECT_FALSE(trustedLoadMeta(nullptr, {}, {}, kNow));
  EXPECT_FALSE(metaOf(R"({"kaloRouteRevision":"89abcdef0123456789abcde"})"));
  EXPECT_FALSE(metaOf(R"({"kaloRouteRevision":"89ABCDEF0123456789ABCDEF"})"));
  EXPECT_FALSE(metaOf("[]"));
  EXPECT_EQ(metaOf(R"({"KALOROUTEREVISION":")" + kRevision + "\"}"), Json({{"kaloRouteRevision", kRevision}}));
}

TEST(TrustedLoadMeta, CountsAsAbsentWithWronglyTypedKnownKeys) {
  EXPECT_FALSE(metaOf(meta(R"(,"kaloLoadQuality":"yes")")));
  EXPECT_FALSE(metaOf(meta(R"(,"kaloRoutes":[])")));
  EXPECT_FALSE(metaOf(meta(R"(,"kaloRoutes":{"r1":{"routeId":1}})")));
  EXPECT_TRUE(metaOf(meta(R"(,"kaloMobileLease":7,"kaloLoadHints":"ignored")")));
}

TEST(TrustedLoadMeta, LeavesOutAnInvalidRuntime) {
  EXPECT_EQ(metaOf(R"({"kaloRouteRevision":")" + kRevision + R"(","kaloRuntime":"short"})"),
            Json({{"kaloRouteRevision", kRevision}}));
}

TEST(TrustedLoadMeta, DropsTheDirectoryAndHintsBeyond512Routes) {
  Json routes = Json::object();
  for (int i = 0; i < 513; ++i) routes["r" + std::to_string(i)] = {{"routeId", kId1}, {"tech", "vless"}};
  auto block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":)" + routes.dump()), {hint(kId1, 60)});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, Json({{"kaloRouteRevision", kRevision}, {"kaloRuntime", "0123456789abcdef01234567"}}));

  routes.erase("r0");
  block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":)" + routes.dump()), {hint(kId1, 60)});
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["kaloRoutes"].size(), 512u);
  EXPECT_EQ((*block)["kaloLoadHints"].size(), 1u);
}

TEST(TrustedLoadMeta, KeepsNoHintsWithLoadQualityOff) {
  auto block = metaOf(meta(R"(,"kaloRoutes":)" + kRoutes), {hint(kId1, 60)}, {probe(kId1, kId2, 60)});
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["kaloLoadQuality"], false);
  EXPECT_EQ((*block)["kaloRoutes"], Json::parse(kRoutes));
  EXPECT_FALSE(block->contains("kaloLoadHints"));
  EXPECT_FALSE(block->contains("kaloLoadProbeHints"));
}

TEST(TrustedLoadMeta, WithoutValidRoutesKeepsOnlyTheRevision) {
  auto block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":{"bad tag":{"routeId":")" + kId1 +
                           R"(","tech":"vless"},"r3":{"routeId":"x","tech":"vless"},"r4":null})"),
                      {hint(kId1, 60)});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, Json({{"kaloRouteRevision", kRevision}, {"kaloRuntime", "0123456789abcdef01234567"}}));
}

TEST(TrustedLoadMeta, MapsRouteIdsToTheirSmallestTagWithoutTheLastPrefix) {
  const std::string routes = R"({"last-a":{"routeId":")" + kId1 +
                             R"(","tech":"vless"},)"
                             R"("z":{"routeId":")" +
                             kId1 +
                             R"(","tech":"vless"},)"
                             R"("y":{"routeId":")" +
                             kId1 +
                             R"(","tech":"vless"},)"
                             R"("last-c":{"routeId":")" +
                             kId2 +
                             R"(","tech":"vless"},)"
                             R"("last-b":{"routeId":")" +
                             kId2 + R"(","tech":"vless"}})";
  auto block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":)" + routes), {hint(kId1, 60), hint(kId2, 60)},
                      {probe(kId2, kId1, 60)});
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["kaloLoadHints"][0]["route"], "y");
  EXPECT_EQ((*block)["kaloLoadHints"][1]["route"], "last-b");
  EXPECT_EQ((*block)["kaloLoadProbeHints"][0]["from"], "last-b");
  EXPECT_EQ((*block)["kaloLoadProbeHints"][0]["route"], "y");
}

TEST(TrustedLoadMeta, KeepsAtMost32ProbeHintsInRequestOrder) {
  std::vector<LoadProbeHint> probes;
  for (int i = 1; i <= 33; ++i) probes.push_back(probe(kId1, kId2, i));
  auto block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":)" + kRoutes), {}, probes);
  ASSERT_TRUE(block);
  ASSERT_EQ((*block)["kaloLoadProbeHints"].size(), 32u);
  EXPECT_EQ((*block)["kaloLoadProbeHints"][31]["until"], kNow + 32);
}

TEST(TrustedLoadMeta, TakesProbeHintsOfTheRouteRevisionInTheirWindowOnly) {
  LoadProbeHint otherRevision = probe(kId1, kId2, 60);
  otherRevision.revision = "0123456789abcdef01234567";
  auto block = metaOf(meta(R"(,"kaloLoadQuality":true,"kaloRoutes":)" + kRoutes), {},
                      {otherRevision, probe(kId1, kId2, 0), probe(kId1, kId2, -1), probe(kId2, kId1, 1020)});
  ASSERT_TRUE(block);
  ASSERT_EQ((*block)["kaloLoadProbeHints"].size(), 1u);
  EXPECT_EQ((*block)["kaloLoadProbeHints"][0]["from"], "r2");
}

TEST(ForTunnelWithHints, TakesSniffingFromTheFirstInboundOnly) {
  std::string profile = profileWith("inbounds", R"([{"tag":"a"},{"tag":"b","sniffing":{"enabled":true}}])");
  Json config = Json::parse(configOf(forTunnelWithHints(profile, {}, {}, kNow)));
  EXPECT_FALSE(config["inbounds"][0].contains("sniffing"));
  EXPECT_EQ(config["inbounds"].size(), 1u);
}

TEST(ConfigRevision, ReadsAValidRevisionOnly) {
  EXPECT_EQ(configRevision(R"({"meta":{"kaloRouteRevision":")" + kRevision + "\"}}"), kRevision);
  // Repeats elsewhere do not hide it; a repeated revision or meta does.
  EXPECT_EQ(configRevision(R"({"policy":{"a":1,"a":1},"meta":{"x":1,"x":2,"kaloRouteRevision":")" + kRevision + "\"}}"),
            kRevision);
  EXPECT_EQ(configRevision(R"({"meta":{"kaloRouteRevision":")" + kRevision + R"(","kaloRouteRevision":")" + kRevision +
                           "\"}}"),
            "");
  EXPECT_EQ(configRevision(R"({"meta":{},"meta":{"kaloRouteRevision":")" + kRevision + "\"}}"), "");
  EXPECT_EQ(configRevision(R"({"meta":{"kaloRouteRevision":")" + kRevision + R"("},"deep":)" + nestedArrays(600) + "}"),
            "");
  EXPECT_EQ(configRevision(R"({"meta":{"kaloRouteRevision":"abc"}})"), "");
  EXPECT_EQ(configRevision(R"({"meta":{}})"), "");
  EXPECT_EQ(configRevision("{}"), "");
  EXPECT_EQ(configRevision("not json"), "");
}

}  // namespace
}  // namespace kalo::engine
