// The Auto profile's runtime key against the engine's own restart decision,
// the load hints a profile takes, and its refresh.
#include "app/features/android_auto/connection/auto_profile.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/connection/request_line.h"
#include "app/features/android_auto/load/load_hint_source.h"

#include "app/core/time/app_clock.h"
#include "common/protocol/request.h"
#include "engine/runtime_config.h"
#include "engine/tun_config.h"
#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNowSeconds = 1'800'000'000;
const std::string kRuntime = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevision = "0123456789abcdef01234567";
const std::string kRoute1 = "111111111111111111111111";
const std::string kRoute2 = "222222222222222222222222";
const std::string kContext = "cccccccccccccccccccccccc";

// A profile the engine accepts, with load learning on over two routes.
Json baseProfile() {
  return Json::parse(R"({
    "log": {"loglevel": "debug"},
    "inbounds": [{"tag": "socks", "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}],
    "outbounds": [{"tag": "r1", "protocol": "vless"}, {"tag": "r2", "protocol": "hysteria2"}],
    "routing": {"rules": [{"type": "field", "outboundTag": "r1", "network": "tcp,udp"}]},
    "dns": {"servers": ["1.1.1.1"]},
    "meta": {
      "kaloRuntime": "aaaaaaaaaaaaaaaaaaaaaaaa",
      "kaloRouteRevision": "0123456789abcdef01234567",
      "kaloLoadQuality": true,
      "kaloRoutes": {
        "r1": {"routeId": "111111111111111111111111", "tech": "vless", "country": "NL"},
        "r2": {"routeId": "222222222222222222222222", "tech": "hysteria2"}
      }
    }
  })");
}

Json loadHint(const std::string& routeId, std::int64_t bps, const std::string& revision = kRevision,
              std::int64_t until = kNowSeconds + 3600) {
  return Json{{"revision", revision}, {"networkContext", kContext}, {"routeId", routeId}, {"until", until},
              {"bps", bps},           {"direction", "down"}};
}

Json probeHint(const std::string& from, const std::string& route, std::int64_t until = kNowSeconds + 600) {
  return Json{{"fromId", from}, {"routeId", route},  {"revision", kRevision},
              {"until", until}, {"direction", "up"}, {"network", "wifi"}};
}

// Learning that answers at once, or after a virtual delay, or fails.
class FakeLearning final : public LoadHintSource {
 public:
  std::vector<Json> hints;
  std::vector<Json> probes;
  std::chrono::milliseconds hintsDelay{0};
  std::chrono::milliseconds probesDelay{0};
  bool fail = false;
  std::vector<std::optional<std::string>> tickets;

  QCoro::Task<std::vector<Json>> profile(std::int64_t, std::optional<LoadDirectory>,
                                         std::optional<std::string> ticket) override {
    tickets.push_back(ticket);
    return answer(hints, hintsDelay);
  }
  QCoro::Task<std::vector<Json>> globalHints(std::int64_t, std::optional<LoadDirectory>,
                                             std::optional<std::string>) override {
    return answer(probes, probesDelay);
  }

 private:
  QCoro::Task<std::vector<Json>> answer(std::vector<Json> list, std::chrono::milliseconds delay) {
    if (delay > 0ms) co_await AppClock::instance().sleep(delay);
    if (fail) throw std::runtime_error("learning failed");
    co_return list;
  }
};

// The profile the app builds from a service text and learned hints, as the
// Auto profile client does.
AutoProfile appProfile(const std::string& text, std::vector<Json> hints = {}, std::vector<Json> probes = {}) {
  FakeLearning learning;
  learning.hints = std::move(hints);
  learning.probes = std::move(probes);
  Json object = Json::parse(text);
  auto outcome = testing::runToEnd(withLoadHints(text, object, 7, &learning, std::nullopt));
  EXPECT_TRUE(outcome.value.has_value());
  ProfileWithHints built = outcome.value ? std::move(*outcome.value) : ProfileWithHints{};
  return AutoProfile(AutoProfile::Fields{.profile = built.json,
                                         .source = text,
                                         .meta = RouteDirectory::fromMeta(member(object, "meta")),
                                         .loadHints = built.hints,
                                         .loadProbeHints = built.probes});
}

// What the engine runs for the profile: the hints taken from the request
// line the app writes, the service's text rewritten with them at `now`.
std::string engineConfiguration(const std::string& text, const AutoProfile& profile, std::int64_t now = kNowSeconds) {
  std::string line = autoRequestLine(QStringLiteral("aa.bb.cc"), profile);
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  protocol::RequestParse request = protocol::parseRequest(line);
  if (!std::holds_alternative<protocol::ProfileRequest>(request)) {
    ADD_FAILURE() << "the engine refuses the request line " << line;
    return {};
  }
  const auto& accepted = std::get<protocol::ProfileRequest>(request);
  engine::TunConfig config = engine::forTunnelWithHints(text, accepted.loadHints, accepted.loadProbeHints, now);
  if (const auto* error = std::get_if<engine::TunConfigError>(&config)) {
    ADD_FAILURE() << "the engine refuses the profile: " << error->message;
    return {};
  }
  return std::get<std::string>(config);
}

struct RuntimePair {
  const char* name;
  std::function<void(Json&)> first;  // edits the base profile for the running connection
  std::vector<Json> firstHints;
  std::vector<Json> firstProbes;
  std::function<void(Json&)> second;  // and for the new one
  std::vector<Json> secondHints;
  std::vector<Json> secondProbes;
  bool appSame;     // AutoProfile::sameRuntime
  bool engineSame;  // the engine's sameRuntimeConfig
  // When each line is sent and its configuration built.
  std::int64_t firstAt = kNowSeconds;
  std::int64_t secondAt = kNowSeconds;
};

void PrintTo(const RuntimePair& pair, std::ostream* out) { *out << pair.name; }

void keep(Json&) {}

const std::string kLongTag(150, 't');  // within the app's 256 characters, beyond the engine's 100

std::vector<RuntimePair> runtimePairs() {
  const std::vector<Json> one{loadHint(kRoute1, 5'000'000)};
  const std::int64_t later = kNowSeconds + 600;  // the refresh's time
  const std::vector<Json> loadUntilLater{loadHint(kRoute1, 5'000'000, kRevision, later)};
  const std::vector<Json> loadJustInWindow{
      loadHint(kRoute1, 5'000'000, kRevision, later + protocol::kLoadHintWindowSeconds)};
  const std::vector<Json> probeUntilLater{probeHint(kRoute1, kRoute2, later)};
  const std::vector<Json> probeJustInWindow{probeHint(kRoute1, kRoute2, later + protocol::kProbeHintWindowSeconds)};
  return {
      // A refresh resends the running line's hints; the engine builds the
      // new configuration later and reads them as of then.
      {"RefreshBeforeTheLoadHintEnds",
       keep,
       loadUntilLater,
       {},
       keep,
       loadUntilLater,
       {},
       true,
       true,
       kNowSeconds,
       later - 1},
      {"RefreshAsTheLoadHintEnds",
       keep,
       loadUntilLater,
       {},
       keep,
       loadUntilLater,
       {},
       false,
       false,
       kNowSeconds,
       later},
      {"RefreshBeforeTheProbeHintEnds",
       keep,
       {},
       probeUntilLater,
       keep,
       {},
       probeUntilLater,
       true,
       true,
       kNowSeconds,
       later - 1},
      {"RefreshAsTheProbeHintEnds",
       keep,
       {},
       probeUntilLater,
       keep,
       {},
       probeUntilLater,
       false,
       false,
       kNowSeconds,
       later},
      // A hint beyond the window when first sent comes into it by the refresh.
      {"RefreshBringsTheLoadHintIntoItsWindow",
       keep,
       loadJustInWindow,
       {},
       keep,
       loadJustInWindow,
       {},
       false,
       false,
       later - 1,
       later},
      {"RefreshBringsTheProbeHintIntoItsWindow",
       keep,
       {},
       probeJustInWindow,
       keep,
       {},
       probeJustInWindow,
       false,
       false,
       later - 1,
       later},
      {"HintsAtTheFarEdgeOfBothWindows", keep, loadJustInWindow, probeJustInWindow, keep, loadJustInWindow,
       probeJustInWindow, true, true, later, later},
      {"Identical", keep, one, {}, keep, one, {}, true, true},
      {"OtherRuntimeId",
       keep,
       {},
       {},
       [](Json& p) { p["meta"]["kaloRuntime"] = "bbbbbbbbbbbbbbbbbbbbbbbb"; },
       {},
       {},
       false,
       false},
      {"OtherOutbounds",
       keep,
       one,
       {},
       [](Json& p) {
         p["outbounds"].push_back({{"tag", "r3"}, {"protocol", "vless"}});
       },
       one,
       {},
       true,
       true},
      {"OtherRevisionWithLoadQuality",
       keep,
       {},
       {},
       [](Json& p) { p["meta"]["kaloRouteRevision"] = "fedcba9876543210fedcba98"; },
       {},
       {},
       false,
       false},
      {"OtherRevisionWithoutLoadQuality",
       [](Json& p) { p["meta"]["kaloLoadQuality"] = false; },
       {},
       {},
       [](Json& p) {
         p["meta"]["kaloLoadQuality"] = false;
         p["meta"]["kaloRouteRevision"] = "fedcba9876543210fedcba98";
       },
       {},
       {},
       true,
       true},
      {"LoadQualityToggled", keep, {}, {}, [](Json& p) { p["meta"]["kaloLoadQuality"] = false; }, {}, {}, false, false},
      {"HintAdded", keep, {}, {}, keep, one, {}, false, false},
      {"HintChanged", keep, one, {}, keep, {loadHint(kRoute1, 7'000'000)}, {}, false, false},
      {"HintRemoved", keep, one, {}, keep, {}, {}, false, false},
      {"ProbeAdded", keep, {}, {}, keep, {}, {probeHint(kRoute1, kRoute2)}, false, false},
      {"ProbeChanged", keep, {}, {probeHint(kRoute1, kRoute2)}, keep, {}, {probeHint(kRoute2, kRoute1)}, false, false},
      // One route id under a "last-" tag that sorts first and a plain one:
      // both sides name the hint by the plain tag, so dropping the "last-"
      // tag changes nothing.
      {"LastTagGivesWayToPlainTag",
       [](Json& p) {
         p["meta"]["kaloRoutes"]["last-r1"] = {{"routeId", kRoute1}, {"tech", "vless"}};
       },
       one,
       {},
       keep,
       one,
       {},
       true,
       true},
      // Where the two sides read the profile apart.
      // A runtime id of another form: the app has no key; the engine finds
      // the two configurations byte-identical.
      {"RuntimeIdInCapitals",
       [](Json& p) { p["meta"]["kaloRuntime"] = "AAAAAAAAAAAAAAAAAAAAAAAA"; },
       {},
       {},
       [](Json& p) { p["meta"]["kaloRuntime"] = "AAAAAAAAAAAAAAAAAAAAAAAA"; },
       {},
       {},
       false,
       true},
      // A route revision of another form: the engine leaves the meta block
      // out and compares every member; the app compares the revision texts.
      {"RouteRevisionOfAnotherForm",
       [](Json& p) { p["meta"]["kaloRouteRevision"] = "rev-1"; },
       {},
       {},
       [](Json& p) {
         p["meta"]["kaloRouteRevision"] = "rev-1";
         p["outbounds"].push_back({{"tag", "r3"}, {"protocol", "vless"}});
       },
       {},
       {},
       true,
       false},
      // The engine runs its own inbound with the first inbound's sniffing.
      {"OnlyFirstInboundSniffingChanged",
       keep,
       {},
       {},
       [](Json& p) { p["inbounds"][0]["sniffing"]["enabled"] = false; },
       {},
       {},
       true,
       false},
      // Tags outside the engine's rule: the engine drops the routes and so
      // every hint; the app writes the hints by those tags.
      {"HintChangedOnATagOutsideTheEngineRule",
       [](Json& p) {
         p["meta"]["kaloRoutes"] = {{"r 1", {{"routeId", "111111111111111111111111"}, {"tech", "vless"}}}};
       },
       one,
       {},
       [](Json& p) {
         p["meta"]["kaloRoutes"] = {{"r 1", {{"routeId", "111111111111111111111111"}, {"tech", "vless"}}}};
       },
       {loadHint(kRoute1, 7'000'000)},
       {},
       false,
       true},
      // A learned hint for a route id the profile does not have: the app
      // writes an empty list into its meta, which reads as none, as the
      // engine writes none.
      {"HintWithoutATagAdded", keep, {}, {}, keep, {loadHint("999999999999999999999999", 1)}, {}, true, true},
      // Hints the engine leaves out: one of another revision the app writes
      // as learned; one whose "until" is beyond 6 h 2 min both read as none.
      {"HintOfAnotherRevisionAdded",
       keep,
       {},
       {},
       keep,
       {loadHint(kRoute1, 5, "fedcba9876543210fedcba98")},
       {},
       false,
       true},
      {"HintTooFarAheadAdded",
       keep,
       {},
       {},
       keep,
       {[] {
         Json hint = loadHint(kRoute1, 5);
         hint["until"] = kNowSeconds + 21721;
         return hint;
       }()},
       {},
       true,
       true},
      {"HintAddedWithNoRouteValidForTheEngine",
       [](Json& p) {
         p["meta"]["kaloRoutes"] = {{kLongTag, {{"routeId", kRoute1}, {"tech", "vless"}}}};
       },
       {},
       {},
       [](Json& p) {
         p["meta"]["kaloRoutes"] = {{kLongTag, {{"routeId", kRoute1}, {"tech", "vless"}}}};
       },
       one,
       {},
       false,
       true},
  };
}

class RuntimeAgreement : public ::testing::TestWithParam<RuntimePair> {};

TEST_P(RuntimeAgreement, AppAndEngineDecideAsStated) {
  const RuntimePair& pair = GetParam();
  Json first = baseProfile(), second = baseProfile();
  pair.first(first);
  pair.second(second);
  const std::string firstText = first.dump(), secondText = second.dump();
  const AutoProfile running = appProfile(firstText, pair.firstHints, pair.firstProbes);
  const AutoProfile next = appProfile(secondText, pair.secondHints, pair.secondProbes);

  EXPECT_EQ(next.sameRuntime(&running, pair.secondAt, pair.firstAt), pair.appSame) << "app";
  EXPECT_EQ(engine::sameRuntimeConfig(engineConfiguration(firstText, running, pair.firstAt),
                                      engineConfiguration(secondText, next, pair.secondAt)),
            pair.engineSame)
      << "engine";
}

INSTANTIATE_TEST_SUITE_P(ProfilePairs, RuntimeAgreement, ::testing::ValuesIn(runtimePairs()),
                         [](const auto& pair) { return std::string(pair.param.name); });

TEST(AutoProfileRuntimeKey, JoinsItsPartsAndNeedsAWellFormedRuntimeId) {
  Json profile = baseProfile();
  auto keyOf = [](const Json& p) {
    return AutoProfile(AutoProfile::Fields{.profile = p.dump()}).runtimeKey(kNowSeconds);
  };
  EXPECT_EQ(keyOf(profile), kRuntime + std::string("\0load:", 6) + kRevision + std::string("\0null\0null", 10));

  profile["meta"]["kaloLoadQuality"] = false;
  profile["meta"]["kaloLoadHints"] = Json::array({{{"route", "r1"}, {"until", kNowSeconds + 1}}});
  EXPECT_EQ(keyOf(profile),
            kRuntime + std::string("\0\0", 2) + R"([{"route":"r1","until":1800000001}])" + std::string("\0null", 5));
  // Hints as the engine reads them then: those out of their window, or
  // without a time, are left out, and a list without any is none.
  profile["meta"]["kaloLoadHints"].push_back({{"route", "r2"}, {"until", kNowSeconds}});
  profile["meta"]["kaloLoadProbeHints"] =
      Json::array({{{"route", "r1"}, {"until", kNowSeconds + 1021}}, {{"route", "r2"}}});
  EXPECT_EQ(keyOf(profile),
            kRuntime + std::string("\0\0", 2) + R"([{"route":"r1","until":1800000001}])" + std::string("\0null", 5));
  profile["meta"].erase("kaloLoadProbeHints");

  profile["meta"]["kaloLoadQuality"] = true;
  profile["meta"].erase("kaloRouteRevision");
  EXPECT_EQ(keyOf(profile).value().substr(25, 9), "load:null");

  for (const char* runtime : {"AAAAAAAAAAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaa\n"}) {
    profile["meta"]["kaloRuntime"] = runtime;
    EXPECT_FALSE(keyOf(profile).has_value()) << runtime;
  }
  profile["meta"]["kaloRuntime"] = 5;
  EXPECT_FALSE(keyOf(profile).has_value());
  profile.erase("meta");
  EXPECT_FALSE(keyOf(profile).has_value());
  EXPECT_FALSE(AutoProfile(AutoProfile::Fields{.profile = "not json"}).runtimeKey(kNowSeconds).has_value());

  // Without a key a profile is not the same runtime, not even as itself.
  AutoProfile capitals(AutoProfile::Fields{.profile = R"({"meta":{"kaloRuntime":"AAAAAAAAAAAAAAAAAAAAAAAA"}})"});
  EXPECT_FALSE(capitals.sameRuntime(&capitals, kNowSeconds, kNowSeconds));
  AutoProfile plain(AutoProfile::Fields{.profile = baseProfile().dump()});
  EXPECT_TRUE(plain.sameRuntime(&plain, kNowSeconds, kNowSeconds));
  EXPECT_FALSE(plain.sameRuntime(nullptr, kNowSeconds, kNowSeconds));
}

TEST(AutoProfileForRefresh, KeepsTheRunningCoreTextOnlyForTheSameServiceText) {
  const std::string text = baseProfile().dump();
  const AutoProfile running(AutoProfile::Fields{.profile = "running core text",
                                                .source = text,
                                                .expiresAt = 100,
                                                .preferredRoute = kRoute1,
                                                .loadHints = {loadHint(kRoute1, 1)},
                                                .loadProbeHints = {probeHint(kRoute1, kRoute2)}});
  const AutoProfile fresh(AutoProfile::Fields{.profile = "fresh core text",
                                              .source = text,
                                              .expiresAt = 200,
                                              .updateInterval = 2h,
                                              .preferredRoute = kRoute2,
                                              .meta = RouteDirectory::fromMeta(&baseProfile()["meta"])});

  const AutoProfile kept = fresh.forRefresh(&running);
  EXPECT_EQ(kept.profile(), "running core text");
  EXPECT_EQ(kept.loadHints(), running.loadHints());
  EXPECT_EQ(kept.loadProbeHints(), running.loadProbeHints());
  EXPECT_EQ(kept.expiresAt(), 200);
  EXPECT_EQ(kept.updateInterval(), 2h);
  EXPECT_EQ(kept.preferredRoute(), kRoute2);
  EXPECT_EQ(kept.source(), text);
  EXPECT_EQ(kept.meta(), fresh.meta());

  EXPECT_EQ(fresh.forRefresh(nullptr).profile(), "fresh core text");
  const AutoProfile otherText(AutoProfile::Fields{.profile = "other", .source = text + " "});
  EXPECT_EQ(otherText.forRefresh(&running).profile(), "other");
  // A profile without a source compares by its profile text.
  const AutoProfile lease(AutoProfile::Fields{.profile = text, .expiresAt = 300});
  EXPECT_EQ(lease.forRefresh(&running).profile(), "running core text");
  EXPECT_EQ(lease.forRefresh(&running).expiresAt(), 300);
}

class WithLoadHints : public ::testing::Test {
 protected:
  WithLoadHints() { AppClock::install(&clock_); }
  ~WithLoadHints() override { AppClock::install(nullptr); }

  // Runs withLoadHints, moving virtual time on 1 ms at a time until it ends.
  ProfileWithHints run(const std::string& text, std::chrono::milliseconds* took = nullptr) {
    object_ = Json::parse(text);
    std::optional<ProfileWithHints> result;
    auto waiting = [&]() -> QCoro::Task<> {
      result = co_await withLoadHints(text, object_, 7, &learning_, std::string("ticket"));
    };
    waiting();
    std::chrono::milliseconds elapsed{0};
    while (!result && elapsed < 5s) {
      clock_.advance(1ms);
      elapsed += 1ms;
    }
    if (took != nullptr) *took = elapsed;
    EXPECT_TRUE(result.has_value());
    return result.value_or(ProfileWithHints{});
  }

  VirtualClock clock_;
  FakeLearning learning_;
  Json object_;
};

TEST_F(WithLoadHints, WritesTheHintsByPreferredTagInDecodedKeyOrder) {
  Json profile = baseProfile();
  profile["meta"]["kaloLoadHints"] = "replaced in place";
  learning_.hints = {loadHint(kRoute1, 5'000'000), loadHint("999999999999999999999999", 1)};
  learning_.probes = {probeHint(kRoute1, kRoute2), probeHint(kRoute1, "999999999999999999999999")};
  const ProfileWithHints built = run(profile.dump());

  EXPECT_EQ(built.hints, learning_.hints);  // by route id, for the request line
  EXPECT_EQ(built.probes, learning_.probes);
  const Json written = Json::parse(built.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written["meta"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kaloRuntime", "kaloRouteRevision", "kaloLoadQuality", "kaloRoutes",
                                            "kaloLoadHints", "kaloLoadProbeHints"}));
  EXPECT_EQ(written["meta"]["kaloLoadHints"].dump(),
            R"([{"networkContext":"cccccccccccccccccccccccc","route":"r1","until":1800003600,"direction":"down",)"
            R"("bps":5000000}])");
  EXPECT_EQ(written["meta"]["kaloLoadProbeHints"].dump(),
            R"([{"from":"r1","route":"r2","until":1800000600,"direction":"up","network":"wifi"}])");
  EXPECT_EQ(written.begin().key(), "log");  // the profile's own order stays
  EXPECT_EQ(learning_.tickets, (std::vector<std::optional<std::string>>{"ticket"}));
}

TEST_F(WithLoadHints, WritesAnEmptyListWhenNoHintHasATag) {
  learning_.hints = {loadHint("999999999999999999999999", 1)};
  const ProfileWithHints built = run(baseProfile().dump());
  EXPECT_EQ(Json::parse(built.json)["meta"]["kaloLoadHints"], Json::array());
  EXPECT_FALSE(Json::parse(built.json)["meta"].contains("kaloLoadProbeHints"));
}

TEST_F(WithLoadHints, LeavesTheTextByteForByteWhenNothingIsAdded) {
  // Spacing and a number form that a new encoding would change.
  const std::string text =
      R"({ "outbounds" : [ {"tag":"r1"} ], "x": 1.50, "meta": {"kaloRuntime":"aaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("kaloRouteRevision":"0123456789abcdef01234567","kaloLoadQuality":true,)"
      R"("kaloRoutes":{"r1":{"routeId":"111111111111111111111111","tech":"vless"}}} })";
  EXPECT_EQ(run(text).json, text);  // learning has nothing

  learning_.hints = {loadHint(kRoute1, 5)};
  std::string withoutQuality = text;
  withoutQuality.replace(withoutQuality.find("true"), 4, "false");
  const ProfileWithHints noDirectory = run(withoutQuality);
  EXPECT_EQ(noDirectory.json, withoutQuality);  // no directory: the hints go only into the request
  EXPECT_EQ(noDirectory.hints.size(), 1u);

  learning_.fail = true;
  const ProfileWithHints failed = run(text);
  EXPECT_EQ(failed.json, text);
  EXPECT_TRUE(failed.hints.empty());
  EXPECT_TRUE(failed.probes.empty());
}

TEST_F(WithLoadHints, WaitsHalfASecondForHintsAndThreeTenthsMoreForProbes) {
  learning_.hints = {loadHint(kRoute1, 5)};
  learning_.probes = {probeHint(kRoute1, kRoute2)};
  struct Case {
    int hintsMs, probesMs;
    bool hintsUsed, probesUsed;
    int tookMs;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, true, true, 0},        // at once
           {499, 799, true, true, 799},  // hints in time; probes by 300 ms after the hints' wait
           {100, 400, true, true, 400},  // the probes' 300 ms start when the hints arrive
           {100, 401, true, false, 400},
           {501, 800, false, true, 800},  // hints late: the probes still get until 800 ms
           {501, 801, false, false, 800},
       }) {
    learning_.hintsDelay = std::chrono::milliseconds(c.hintsMs);
    learning_.probesDelay = std::chrono::milliseconds(c.probesMs);
    std::chrono::milliseconds took{0};
    const ProfileWithHints built = run(baseProfile().dump(), &took);
    const std::string where = std::to_string(c.hintsMs) + "/" + std::to_string(c.probesMs);
    EXPECT_EQ(!built.hints.empty(), c.hintsUsed) << where;
    EXPECT_EQ(!built.probes.empty(), c.probesUsed) << where;
    EXPECT_EQ(took.count(), c.tookMs) << where;
    clock_.advance(2s);  // late answers end before the next case
  }
}

TEST(AutoRequestLine, WritesItsKeysInOrderAndOnlyThoseThatHoldSomething) {
  const AutoProfile bare(AutoProfile::Fields{.profile = "{}"});
  EXPECT_EQ(autoRequestLine(QStringLiteral("aa.bb.cc"), bare), "{\"token\":\"aa.bb.cc\",\"adaptive\":true}\n");

  const AutoProfile full(AutoProfile::Fields{.profile = "{\"secret\":1}",
                                             .containerTicket = "t1.t2.t3",
                                             .preferredRoute = kRoute1,
                                             .loadHints = {loadHint(kRoute1, 5)},
                                             .loadProbeHints = {probeHint(kRoute1, kRoute2)}});
  const std::string line = autoRequestLine(QStringLiteral("aa.bb.cc"), full);
  const Json decoded = Json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : decoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "containerTicket", "adaptive", "preferredRoute", "loadHints",
                                            "loadProbeHints"}));
  EXPECT_EQ(line.find("secret"), std::string::npos);  // the profile text is never sent
}

}  // namespace
}  // namespace kalo::app
