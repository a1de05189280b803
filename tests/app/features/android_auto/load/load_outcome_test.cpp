/*
 * Checks how a load event becomes a LoadOutcome, how that outcome survives storage, and when it
 * yields a hint, along with the LoadDirectory that maps tags to route ids. Events are built either
 * in the engine's form, which names routes by tag and is parsed with a directory, or in canonical
 * form, which carries route ids and is parsed without one. A parsed outcome then goes through
 * stored() and fromStorage(), or through hint() with a directory that may differ from the one used
 * for parsing. Small helpers change one field of a valid form at a time, so a rejection points to
 * a single rule. Clock values are fixed constants passed in as arguments, which lets age and
 * expiry limits be tested to the millisecond.
 */
#include "app/features/android_auto/load/load_outcome.h"

#include "common/protocol/load_events.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

// Milliseconds, like every other time here except the "until" of a hint, which is in seconds.
constexpr std::int64_t kNow = 1'797'368'560'000;
constexpr std::int64_t kDay = 86'400'000;
// Revisions, contexts and route ids share one form: 24 lower-case hex digits. The rejection tests
// break it by changing case, dropping a digit or using a number.
const std::string kRevision = "0123456789abcdef01234567";
const std::string kOtherRevision = "76543210fedcba9876543210";
const std::string kContext = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRoute1 = "111111111111111111111111";
const std::string kRoute2 = "222222222222222222222222";
const std::string kRoute3 = "333333333333333333333333";
// A lower-case UUID of version 4: the third group starts with 4. The "id version 1" case changes
// just that digit, turning 4e6b into 1e6b.
const std::string kId = "3f2b8c1e-7d4a-4e6b-9c2d-1a5e8f7b6c4d";

// The profile meta of the stand-in core: r1 (vless) and r2 (hysteria2), and
// a second tag of r1's route.
Json directoryMeta() {
  // "last-r1" has the same route id as "r1" on purpose. It lets the tests tell a comparison of
  // route ids from a comparison of tags.
  return Json{{"kaloLoadQuality", true},
              {"kaloRouteRevision", kRevision},
              {"kaloRoutes",
               {{"r1", {{"routeId", kRoute1}, {"tech", "vless"}}},
                {"r2", {{"routeId", kRoute2}, {"tech", "hysteria2"}}},
                {"last-r1", {{"routeId", kRoute1}, {"tech", "vless"}}}}}};
}

LoadDirectory directory() {
  std::optional<LoadDirectory> parsed = LoadDirectory::parse(directoryMeta());
  EXPECT_TRUE(parsed.has_value());
  return *parsed;
}

// A "kept" event as the engine forwards it, naming routes by tag.
protocol::LoadEvent keptEvent() {
  // No alternative and no network context are set, so tests that need either one add it to the
  // JSON afterwards. The two rates differ so that a mix-up of passive and confirmed shows in the
  // expected values.
  protocol::LoadEvent event;
  event.id = kId;
  event.at = kNow;
  event.route = "r1";
  event.tech = "vless";
  event.passiveBps = 2000000;
  event.confirmedBeforeBps = 1500000;
  event.outcome = "kept";
  event.direction = "down";
  event.network = "ethernet";
  return event;
}

// The event in the form the engine writes it; only events the engine
// forwards are written.
Json engineForm(const protocol::LoadEvent& event) {
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns Json. The check keeps the base events honest: a change to the protocol
  // rules fails here, with the event printed, and not in some unrelated case.
  EXPECT_TRUE(event.valid()) << protocol::toJson(event).dump();
  return protocol::toJson(event);
}

Json engineKept() { return engineForm(keptEvent()); }

// The engine's own "failed" event: nothing measured, the confirmed rate
// written as null.
Json engineFailed() {
  // The confirmed rate has to go together with the outcome change: a failed event that keeps a
  // confirmed rate but has no alternative is refused by parse.
  protocol::LoadEvent event = keptEvent();
  event.passiveBps = 0;
  event.confirmedBeforeBps.reset();
  event.outcome = "failed";
  return engineForm(event);
}

// With no rate the "bps" key is left out entirely. The form with an explicit null is made by
// wrapping the result in with(..., "bps", nullptr), so both spellings of "unmeasured" can be
// tested.
Json alternativeR2(std::optional<std::int64_t> bps) {
  Json alternative{{"route", "r2"}, {"tech", "hysteria2"}};
  if (bps) alternative["bps"] = *bps;
  return alternative;
}

// The event is a function, not a finished value, so it is built while its own test runs. The
// EXPECT inside engineForm then reports against that test and does not run during test
// registration.
struct EventCase {
  const char* name;
  std::function<Json()> event;
  bool accepted;
};

// gtest finds this by argument-dependent lookup and uses it to print the parameter, so it must
// stay in the namespace of EventCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }

// Works on its own copy, so calls can be nested and the event passed in stays as it was. The key
// is added if absent and replaced if present; a nullptr value becomes JSON null, which is not the
// same as a missing key.
Json with(Json event, const char* key, Json value) {
  event[key] = std::move(value);
  return event;
}

// Gives the missing-key form, the counterpart of with(..., nullptr). Required fields are tested
// both ways where the two could be treated differently.
Json without(Json event, const char* key) {
  event.erase(key);
  return event;
}

class LoadOutcomeParseTest : public ::testing::TestWithParam<EventCase> {};

// Passing the directory makes parse read "route" as a tag. The same events would fail without it,
// since "r1" is not a route id.
TEST_P(LoadOutcomeParseTest, AcceptsOnlyValidEvents) {
  const LoadDirectory routes = directory();
  std::optional<LoadOutcome> outcome = LoadOutcome::parse(GetParam().event(), kRevision, kNow, false, &routes);
  EXPECT_EQ(outcome.has_value(), GetParam().accepted);
}

// Limits are tested on both sides. An event may lie 120,000 ms ahead of now but not 121,000, and
// may be 7 * 86,400,000 = 604,800,000 ms old but not 1 ms more. The passive rate runs from 0 to
// 100,000,000,000, while a confirmed rate of 0 is refused. "at" must be a JSON integer: the same
// time as a float fails although its value is equal. New cases need a name that stays unique once
// everything but letters and digits is removed.
INSTANTIATE_TEST_SUITE_P(
    LoadOutcomeRules, LoadOutcomeParseTest,
    ::testing::Values(
        EventCase{"engine kept", [] { return engineKept(); }, true},
        EventCase{"engine failed", [] { return engineFailed(); }, true},
        EventCase{"failed with null alternative", [] { return with(engineFailed(), "alternative", nullptr); }, true},
        EventCase{"not an object", [] { return Json::array({engineKept()}); }, false},
        EventCase{"id upper case", [] { return with(engineKept(), "id", "3F2B8C1E-7D4A-4E6B-9C2D-1A5E8F7B6C4D"); },
                  false},
        EventCase{"id version 1", [] { return with(engineKept(), "id", "3f2b8c1e-7d4a-1e6b-9c2d-1a5e8f7b6c4d"); },
                  false},
        EventCase{"at 120 s ahead", [] { return with(engineKept(), "at", kNow + 120'000); }, true},
        EventCase{"at 121 s ahead", [] { return with(engineKept(), "at", kNow + 121'000); }, false},
        EventCase{"at 7 days old", [] { return with(engineKept(), "at", kNow - 7 * kDay); }, true},
        EventCase{"at 7 days 1 ms old", [] { return with(engineKept(), "at", kNow - 7 * kDay - 1); }, false},
        EventCase{"at as float", [] { return with(engineKept(), "at", static_cast<double>(kNow)); }, false},
        EventCase{"at missing", [] { return without(engineKept(), "at"); }, false},
        EventCase{"context empty", [] { return with(engineKept(), "networkContext", ""); }, true},
        EventCase{"context hex", [] { return with(engineKept(), "networkContext", kContext); }, true},
        EventCase{"context upper", [] { return with(engineKept(), "networkContext", "AAAAAAAAAAAAAAAAAAAAAAAA"); },
                  false},
        EventCase{"context number", [] { return with(engineKept(), "networkContext", 1); }, false},
        EventCase{"network unknown", [] { return with(engineKept(), "network", "lte"); }, false},
        EventCase{"direction unknown", [] { return with(engineKept(), "direction", "both"); }, false},
        EventCase{"outcome unknown", [] { return with(engineKept(), "outcome", "done"); }, false},
        EventCase{"passive 0", [] { return with(engineKept(), "passive_bps", 0); }, true},
        EventCase{"passive max", [] { return with(engineKept(), "passive_bps", 100'000'000'000); }, true},
        EventCase{"passive -1", [] { return with(engineKept(), "passive_bps", -1); }, false},
        EventCase{"passive above max", [] { return with(engineKept(), "passive_bps", 100'000'000'001); }, false},
        EventCase{"passive missing", [] { return without(engineKept(), "passive_bps"); }, false},
        EventCase{"passive null", [] { return with(engineKept(), "passive_bps", nullptr); }, false},
        EventCase{"confirmed 0", [] { return with(engineKept(), "confirmed_before_bps", 0); }, false},
        EventCase{"confirmed above max", [] { return with(engineKept(), "confirmed_before_bps", 100'000'000'001); },
                  false},
        EventCase{"kept without confirmed", [] { return without(engineKept(), "confirmed_before_bps"); }, false},
        EventCase{"kept with null confirmed", [] { return with(engineKept(), "confirmed_before_bps", nullptr); },
                  false},
        EventCase{"kept with null alternative", [] { return with(engineKept(), "alternative", nullptr); }, true},
        EventCase{"kept with measured alternative", [] { return with(engineKept(), "alternative", alternativeR2(9)); },
                  true},
        EventCase{"kept with unmeasured alternative",
                  [] { return with(engineKept(), "alternative", alternativeR2(std::nullopt)); }, false},
        EventCase{"switched",
                  [] { return with(with(engineKept(), "outcome", "switched"), "alternative", alternativeR2(9)); },
                  true},
        EventCase{
            "switched alternative without bps",
            [] { return with(with(engineKept(), "outcome", "switched"), "alternative", alternativeR2(std::nullopt)); },
            false},
        EventCase{"switched alternative with null bps",
                  [] {
                    // A null rate counts as unmeasured, just like a missing one. A switched event
                    // needs a measured alternative, because that rate is what its hint later
                    // reports.
                    return with(with(engineKept(), "outcome", "switched"), "alternative",
                                with(alternativeR2(std::nullopt), "bps", nullptr));
                  },
                  false},
        EventCase{"switched without confirmed",
                  [] {
                    // The alternative is valid here, so the missing confirmed rate is the sole
                    // reason for refusal. Kept and switched events both need that rate.
                    return without(with(with(engineKept(), "outcome", "switched"), "alternative", alternativeR2(9)),
                                   "confirmed_before_bps");
                  },
                  false},
        EventCase{"failed with confirmed and no alternative",
                  [] { return with(engineFailed(), "confirmed_before_bps", 1500000); }, false},
        EventCase{"failed with confirmed and unmeasured alternative",
                  [] {
                    // For a failed event the confirmed rate and the alternative come as a pair:
                    // both absent, or both present with the alternative unmeasured. One without
                    // the other is refused, and so is a measured alternative.
                    return with(with(engineFailed(), "confirmed_before_bps", 1500000), "alternative",
                                alternativeR2(std::nullopt));
                  },
                  true},
        EventCase{"failed with confirmed and null-bps alternative",
                  [] {
                    // Same as the case before, with null in place of the missing key; both
                    // spellings must give the same answer.
                    return with(with(engineFailed(), "confirmed_before_bps", 1500000), "alternative",
                                with(alternativeR2(std::nullopt), "bps", nullptr));
                  },
                  true},
        EventCase{
            "failed with confirmed and measured alternative",
            [] { return with(with(engineFailed(), "confirmed_before_bps", 1500000), "alternative", alternativeR2(9)); },
            false},
        EventCase{"failed with alternative only",
                  [] { return with(engineFailed(), "alternative", alternativeR2(std::nullopt)); }, false},
        EventCase{"tag under another tech", [] { return with(engineKept(), "tech", "hysteria2"); }, false},
        EventCase{"tech unknown", [] { return with(engineKept(), "tech", "wireguard"); }, false},
        EventCase{"tag unknown", [] { return with(engineKept(), "route", "r9"); }, false},
        EventCase{"route id instead of tag", [] { return with(engineKept(), "route", kRoute1); }, false},
        EventCase{"alternative is the own tag",
                  [] {
                    // Tech and rate are valid, so what fails is naming the event's own route as
                    // its alternative.
                    return with(engineKept(), "alternative", Json{{"route", "r1"}, {"tech", "vless"}, {"bps", 9}});
                  },
                  false},
        EventCase{"alternative is another tag of the own route",
                  [] {
                    // The tags differ, "last-r1" against "r1", but both resolve to kRoute1. The
                    // comparison therefore has to be made on route ids after the lookup; comparing
                    // tags would let this event through.
                    return with(engineKept(), "alternative", Json{{"route", "last-r1"}, {"tech", "vless"}, {"bps", 9}});
                  },
                  false},
        EventCase{"alternative under another tech",
                  [] { return with(engineKept(), "alternative", with(alternativeR2(9), "tech", "vless")); }, false},
        EventCase{"alternative bps 0", [] { return with(engineKept(), "alternative", alternativeR2(0)); }, false},
        EventCase{"alternative not an object", [] { return with(engineKept(), "alternative", "r2"); }, false}),
    [](const ::testing::TestParamInfo<EventCase>& caseInfo) {
      // gtest does not allow spaces or signs in test names and needs them to be unique. "passive
      // -1" becomes "passive1", so adding a case called "passive 1" would clash with it.
      std::string name;
      for (const char* c = caseInfo.param.name; *c != '\0'; ++c) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// Tags become route ids: "r1" turns into kRoute1 and "r2" into kRoute2. The body is compared as
// text, so the order of its keys is part of what is fixed here, not just the values.
TEST(LoadOutcomeTest, ResolvesTagsIntoCanonicalBody) {
  const LoadDirectory routes = directory();
  Json event = with(with(engineKept(), "outcome", "switched"), "alternative", alternativeR2(2500000));
  event["networkContext"] = kContext;
  std::optional<LoadOutcome> outcome = LoadOutcome::parse(event, kRevision, kNow, true, &routes);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->body().dump(),
            R"({"id":"3f2b8c1e-7d4a-4e6b-9c2d-1a5e8f7b6c4d","network":"ethernet","direction":"down",)"
            R"("route":"111111111111111111111111","tech":"vless","passive_bps":2000000,)"
            R"("confirmed_before_bps":1500000,"alternative":{"route":"222222222222222222222222",)"
            R"("tech":"hysteria2","bps":2500000},"outcome":"switched"})");
  // The time and the context are not in the body; they sit beside it in the stored form, together
  // with the revision. The body is nested there unchanged, so the text checked above can be
  // reused.
  EXPECT_EQ(outcome->stored().dump(),
            R"({"at":1797368560000,"context":"aaaaaaaaaaaaaaaaaaaaaaaa","revision":"0123456789abcdef01234567",)"
            R"("body":)" +
                outcome->body().dump() + R"(,"ack":true})");
  EXPECT_EQ(outcome->id(), kId);
  EXPECT_TRUE(outcome->acknowledged());
}

// The engine's event has no alternative set, yet the body writes "alternative" and
// "confirmed_before_bps" as null. A body thus has the same keys whatever the outcome.
TEST(LoadOutcomeTest, EngineFailedEventBodyWritesNulls) {
  const LoadDirectory routes = directory();
  std::optional<LoadOutcome> outcome = LoadOutcome::parse(engineFailed(), kRevision, kNow, false, &routes);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->body().dump(),
            R"({"id":"3f2b8c1e-7d4a-4e6b-9c2d-1a5e8f7b6c4d","network":"ethernet","direction":"down",)"
            R"("route":"111111111111111111111111","tech":"vless","passive_bps":0,)"
            R"("confirmed_before_bps":null,"alternative":null,"outcome":"failed"})");
  EXPECT_EQ(outcome->networkContext(), "");
  EXPECT_FALSE(outcome->acknowledged());
}

// With no directory to resolve tags, "route" must already be a route id, so the plain engine event
// with "r1" fails. A single upper-case digit in the id is enough for refusal.
TEST(LoadOutcomeTest, WithoutDirectoryRoutesAreIds) {
  Json byId = with(engineKept(), "route", kRoute1);
  EXPECT_TRUE(LoadOutcome::parse(byId, kRevision, kNow).has_value());
  EXPECT_FALSE(LoadOutcome::parse(engineKept(), kRevision, kNow).has_value());
  EXPECT_FALSE(LoadOutcome::parse(with(byId, "route", "11111111111111111111111A"), kRevision, kNow).has_value());
  // The alternative has another tech but the same route id, which is still the event's own route.
  // A different tech does not make it a different route.
  Json ownAlternative = with(byId, "alternative", Json{{"route", kRoute1}, {"tech", "awg31"}, {"bps", 5}});
  EXPECT_FALSE(LoadOutcome::parse(ownAlternative, kRevision, kNow).has_value());
}

// Events in canonical form (route ids), as stored bodies carry them.
Json canonical(const char* outcome, Json confirmed, Json alternative) {
  // The time is 1000 ms before kNow, that is 1,797,368,559,000. The round-trip and age-limit tests
  // repeat this offset, so a change here must be made there too.
  return Json{{"id", kId},
              {"network", "wifi"},
              {"direction", "up"},
              {"route", kRoute1},
              {"tech", "vless"},
              {"passive_bps", 700},
              {"confirmed_before_bps", std::move(confirmed)},
              {"alternative", std::move(alternative)},
              {"outcome", outcome},
              {"at", kNow - 1000},
              {"networkContext", kContext}};
}

// Unlike alternativeR2, this writes the "bps" key in every case, with null for an unmeasured rate.
Json canonicalAlternative(Json bps) { return Json{{"route", kRoute2}, {"tech", "hysteria2"}, {"bps", std::move(bps)}}; }

struct RoundTripCase {
  const char* name;
  Json event;
  bool ack;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class LoadOutcomeRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Goes from event to outcome, to stored form, and back. fromStorage gets neither a directory nor
// an acknowledged flag, so the route ids, the revision and the flag all have to come from the
// stored JSON itself.
TEST_P(LoadOutcomeRoundTripTest, StoredFormReadsBackExactly) {
  std::optional<LoadOutcome> outcome = LoadOutcome::parse(GetParam().event, kRevision, kNow, GetParam().ack);
  ASSERT_TRUE(outcome.has_value());
  const Json stored = outcome->stored();
  std::optional<LoadOutcome> read = LoadOutcome::fromStorage(stored, kNow);
  ASSERT_TRUE(read.has_value());
  // Comparing the dumped text also catches a changed key order or a null that turned into a
  // missing key.
  EXPECT_EQ(read->stored().dump(), stored.dump());
  EXPECT_EQ(read->body().dump(), outcome->body().dump());
  EXPECT_EQ(read->acknowledged(), GetParam().ack);
  EXPECT_EQ(read->atMs(), kNow - 1000);
  EXPECT_EQ(read->networkContext(), kContext);
  EXPECT_EQ(read->revision(), kRevision);
}

// The cases cover the accepted combinations of outcome, confirmed rate and alternative, with both
// values of the flag. Their names are used as test names directly, so they must contain no spaces
// or signs.
INSTANTIATE_TEST_SUITE_P(
    LoadOutcomeStored, LoadOutcomeRoundTripTest,
    ::testing::Values(RoundTripCase{"kept", canonical("kept", 900, nullptr), false},
                      RoundTripCase{"keptWithAlternative", canonical("kept", 900, canonicalAlternative(800)), true},
                      RoundTripCase{"switched", canonical("switched", 900, canonicalAlternative(1200)), true},
                      RoundTripCase{"failedUnmeasured", canonical("failed", nullptr, nullptr), false},
                      RoundTripCase{"failedWithAlternative", canonical("failed", 900, canonicalAlternative(nullptr)),
                                    true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& caseInfo) { return std::string(caseInfo.param.name); });

// An acknowledged "kept" outcome from 1000 ms before kNow. It is built anew on each call, so a
// test can damage its copy without touching the next one.
Json storedForm() {
  std::optional<LoadOutcome> outcome = LoadOutcome::parse(canonical("kept", 900, nullptr), kRevision, kNow, true);
  EXPECT_TRUE(outcome.has_value());
  return outcome->stored();
}

// Reading applies the format rules again and does not rely on the writer having kept them. Each
// form has one defect: a malformed revision, a missing body, a body given as text, or an array
// around the whole object.
TEST(LoadOutcomeTest, FromStorageRejectsBadForms) {
  const std::vector<std::pair<const char*, Json>> revisions{
      {"upper case", "0123456789ABCDEF01234567"}, {"23 digits", "0123456789abcdef0123456"}, {"number", 1}};
  for (const auto& [name, revision] : revisions) {
    Json stored = storedForm();
    stored["revision"] = revision;
    EXPECT_FALSE(LoadOutcome::fromStorage(stored, kNow).has_value()) << name;
  }
  Json noBody = storedForm();
  noBody.erase("body");
  EXPECT_FALSE(LoadOutcome::fromStorage(noBody, kNow).has_value());
  EXPECT_FALSE(LoadOutcome::fromStorage(with(storedForm(), "body", "{}"), kNow).has_value());
  EXPECT_FALSE(LoadOutcome::fromStorage(Json::array({storedForm()}), kNow).has_value());
  // The age limit applies on reading.
  EXPECT_TRUE(LoadOutcome::fromStorage(storedForm(), kNow - 1000 + 7 * kDay).has_value());
  // The event is from 1,797,368,559,000, so it can be read up to and including 1,797,973,359,000
  // and is refused one millisecond later. An outcome that was valid when stored can therefore be
  // lost on a later read.
  EXPECT_FALSE(LoadOutcome::fromStorage(storedForm(), kNow - 1000 + 7 * kDay + 1).has_value());
}

// Only the JSON boolean true counts as acknowledged. Any of the other values tried here leaves the
// outcome readable but unacknowledged; a bad flag does not discard the event.
TEST(LoadOutcomeTest, StoredAckMustBeTrue) {
  for (const Json& ack : {Json(1), Json("true"), Json(nullptr)}) {
    std::optional<LoadOutcome> read = LoadOutcome::fromStorage(with(storedForm(), "ack", ack), kNow);
    ASSERT_TRUE(read.has_value()) << ack.dump();
    EXPECT_FALSE(read->acknowledged()) << ack.dump();
  }
  // The untouched form has to read as acknowledged, or the loop above would also pass if the flag
  // were never read.
  std::optional<LoadOutcome> read = LoadOutcome::fromStorage(storedForm(), kNow);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->acknowledged());
}

// at is 1797368555346: six hours later is 1797390155346 ms.
constexpr std::int64_t kEventAt = 1'797'368'555'346;
// The first millisecond at which the hint no longer holds.
constexpr std::int64_t kHintEnd = kEventAt + kLoadHintLifetimeMs;

// Parses with the event's own time as now, so its age is zero. The directory ends with this call
// while the outcome is used afterwards, so an outcome must not keep a pointer to it; hint() is
// given a directory of its own.
std::optional<LoadOutcome> outcomeAt(Json event) {
  event["at"] = kEventAt;
  const LoadDirectory routes = directory();
  return LoadOutcome::parse(event, kRevision, kEventAt, false, &routes);
}

// A hint is tied to a network context, and an event without one gives none, so the positive hint
// tests all go through this.
Json withContext(Json event) { return with(std::move(event), "networkContext", kContext); }

// The hint carries the confirmed rate of 1,500,000, not the passive 2,000,000. Asking 1000 ms
// after the event does not move "until": it is counted from the event, and 1797390155346 ms is cut
// to 1797390155 s.
TEST(LoadOutcomeHintTest, KeptHintsOwnRouteWithConfirmedBps) {
  std::optional<LoadOutcome> outcome = outcomeAt(withContext(engineKept()));
  ASSERT_TRUE(outcome.has_value());
  std::optional<Json> hint = outcome->hint(directory(), kEventAt + 1000);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->dump(),
            R"({"revision":"0123456789abcdef01234567","networkContext":"aaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("routeId":"111111111111111111111111","until":1797390155,"bps":1500000,"direction":"down"})");
}

// After a switch, both the route id and the rate come from the alternative: kRoute2 with
// 2,500,000, not the 1,500,000 confirmed on the route that was left. The direction is passed on
// from the event.
TEST(LoadOutcomeHintTest, SwitchedHintsAlternative) {
  Json event = withContext(with(with(engineKept(), "outcome", "switched"), "alternative", alternativeR2(2500000)));
  event["direction"] = "up";
  std::optional<LoadOutcome> outcome = outcomeAt(event);
  ASSERT_TRUE(outcome.has_value());
  std::optional<Json> hint = outcome->hint(directory(), kEventAt);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->dump(), R"({"revision":"0123456789abcdef01234567","networkContext":"aaaaaaaaaaaaaaaaaaaaaaaa",)"
                          R"("routeId":"222222222222222222222222","until":1797390155,"bps":2500000,"direction":"up"})");
}

// The end is exclusive: a hint is given while now is below kHintEnd. The check uses milliseconds,
// whereas "until" in whole seconds lies 346 ms earlier for this event.
TEST(LoadOutcomeHintTest, HoldsUntilSixHoursAfterEvent) {
  std::optional<LoadOutcome> outcome = outcomeAt(withContext(engineKept()));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->hint(directory(), kHintEnd - 1).has_value());
  EXPECT_FALSE(outcome->hint(directory(), kHintEnd).has_value());
  EXPECT_FALSE(outcome->hint(directory(), kHintEnd + 1).has_value());
}

Json metaWith(Json routes, const std::string& revision = kRevision) {
  return Json{{"kaloLoadQuality", true}, {"kaloRouteRevision", revision}, {"kaloRoutes", std::move(routes)}};
}

// Each block takes away one condition of a hint and keeps the others. The outcomes parse in every
// block, so it is hint() that declines, not parse.
TEST(LoadOutcomeHintTest, NoHintCases) {
  const LoadDirectory routes = directory();
  // The confirmed rate and the alternative are both there, so it is the failed outcome that rules
  // out a hint, not missing data.
  std::optional<LoadOutcome> failed = outcomeAt(withContext(
      with(with(engineFailed(), "confirmed_before_bps", 1500000), "alternative", alternativeR2(std::nullopt))));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->hint(routes, kEventAt).has_value());

  std::optional<LoadOutcome> noContext = outcomeAt(engineKept());
  ASSERT_TRUE(noContext.has_value());
  EXPECT_FALSE(noContext->hint(routes, kEventAt).has_value());

  std::optional<LoadOutcome> kept = outcomeAt(withContext(engineKept()));
  ASSERT_TRUE(kept.has_value());
  // The routes are identical and only the revision differs. A hint needs the directory to have the
  // revision under which the event was recorded.
  std::optional<LoadDirectory> otherRevision =
      LoadDirectory::parse(metaWith(directoryMeta()["kaloRoutes"], kOtherRevision));
  ASSERT_TRUE(otherRevision.has_value());
  EXPECT_FALSE(kept->hint(*otherRevision, kEventAt).has_value());

  std::optional<LoadDirectory> routeGone =
      LoadDirectory::parse(metaWith({{"r2", {{"routeId", kRoute2}, {"tech", "hysteria2"}}}}));
  ASSERT_TRUE(routeGone.has_value());
  EXPECT_FALSE(kept->hint(*routeGone, kEventAt).has_value());

  // The tag and the route id still match, but the tech has changed from "vless" to "awg31".
  // Finding the id is not enough; the tech must agree too.
  std::optional<LoadDirectory> otherTech =
      LoadDirectory::parse(metaWith({{"r1", {{"routeId", kRoute1}, {"tech", "awg31"}}}}));
  ASSERT_TRUE(otherTech.has_value());
  EXPECT_FALSE(kept->hint(*otherTech, kEventAt).has_value());

  // The route may stand under any tag of the new directory.
  std::optional<LoadDirectory> renamed =
      LoadDirectory::parse(metaWith({{"x", {{"routeId", kRoute1}, {"tech", "vless"}}}}));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(kept->hint(*renamed, kEventAt).has_value());
}

// Both tags of kRoute1 stay in the map, since entries are kept per tag. Picking one tag for each
// route is left to preferredTags().
TEST(LoadDirectoryTest, ParsesRoutesOfTheRevision) {
  std::optional<LoadDirectory> parsed = LoadDirectory::parse(directoryMeta());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->revision(), kRevision);
  const std::map<std::string, LoadRoute> expected{
      {"last-r1", {kRoute1, "vless"}}, {"r1", {kRoute1, "vless"}}, {"r2", {kRoute2, "hysteria2"}}};
  EXPECT_EQ(parsed->routes(), expected);
}

// All entries share one route id, so the size limit is tested against the number of tags, not of
// distinct routes.
Json manyRoutes(std::size_t count) {
  Json routes = Json::object();
  for (std::size_t i = 0; i < count; ++i) {
    routes["t" + std::to_string(i)] = {{"routeId", kRoute1}, {"tech", "vless"}};
  }
  return routes;
}

TEST(LoadDirectoryTest, RejectsMetaWithoutUsableRoutes) {
  // In the last case the entries fail in turn for a 23-digit id, an unknown tech, a missing tech
  // and a value that is no object. With nothing usable left, the whole directory is refused.
  const std::vector<std::pair<const char*, Json>> metas{
      {"not an object", Json::array()},
      {"quality false", with(directoryMeta(), "kaloLoadQuality", false)},
      {"quality as text", with(directoryMeta(), "kaloLoadQuality", "true")},
      {"quality missing", without(directoryMeta(), "kaloLoadQuality")},
      {"revision upper case", with(directoryMeta(), "kaloRouteRevision", "0123456789ABCDEF01234567")},
      {"revision missing", without(directoryMeta(), "kaloRouteRevision")},
      {"routes not an object", with(directoryMeta(), "kaloRoutes", Json::array())},
      {"513 routes", metaWith(manyRoutes(513))},
      {"only malformed routes", metaWith({{"a", {{"routeId", "11111111111111111111111"}, {"tech", "vless"}}},
                                          {"b", {{"routeId", kRoute1}, {"tech", "wireguard"}}},
                                          {"c", {{"routeId", kRoute1}}},
                                          {"d", kRoute1}})},
  };
  for (const auto& [name, meta] : metas) EXPECT_FALSE(LoadDirectory::parse(meta).has_value()) << name;
  // 512 entries pass and 513 fail; an oversized list is refused as a whole, not cut to the limit.
  EXPECT_TRUE(LoadDirectory::parse(metaWith(manyRoutes(512))).has_value());
}

// Bad entries are dropped one by one as long as a usable one remains. The tag limit is 256
// characters, not bytes: 256 two-byte characters make 512 bytes and are kept, while 257 plain
// letters are dropped.
TEST(LoadDirectoryTest, SkipsOverlongAndMalformedEntries) {
  const std::string tag256(256, 'k');
  const std::string tag257(257, 'k');
  std::string wide256;  // 256 characters, 512 bytes
  for (int i = 0; i < 256; ++i) wide256 += "\xc3\xa9";
  Json routes{{tag256, {{"routeId", kRoute1}, {"tech", "vless"}}},
              {tag257, {{"routeId", kRoute2}, {"tech", "vless"}}},
              {wide256, {{"routeId", kRoute3}, {"tech", "awg31"}}},
              {"bad", {{"routeId", kRoute2}, {"tech", "VLESS"}}}};
  std::optional<LoadDirectory> parsed = LoadDirectory::parse(metaWith(routes));
  ASSERT_TRUE(parsed.has_value());
  const std::map<std::string, LoadRoute> expected{{tag256, {kRoute1, "vless"}}, {wide256, {kRoute3, "awg31"}}};
  EXPECT_EQ(parsed->routes(), expected);
}

struct PreferredCase {
  std::vector<std::string> tags;  // all of one route id
  std::string expected;
};

void PrintTo(const PreferredCase& c, std::ostream* out) {
  for (const std::string& tag : c.tags) *out << tag << " ";
  *out << "-> " << c.expected;
}

class LoadDirectoryPreferredTest : public ::testing::TestWithParam<PreferredCase> {};

// The extra "other" entry belongs to a second route and has to keep its own tag, which shows that
// the choice is made separately for each route id.
TEST_P(LoadDirectoryPreferredTest, PicksOneTagPerRoute) {
  Json routes = Json::object();
  for (const std::string& tag : GetParam().tags) routes[tag] = {{"routeId", kRoute1}, {"tech", "vless"}};
  routes["other"] = {{"routeId", kRoute2}, {"tech", "vless"}};
  std::optional<LoadDirectory> parsed = LoadDirectory::parse(metaWith(routes));
  ASSERT_TRUE(parsed.has_value());
  const std::map<std::string, std::string> expected{{kRoute1, GetParam().expected}, {kRoute2, "other"}};
  EXPECT_EQ(parsed->preferredTags(), expected);
}

// A tag without the "last-" prefix beats one with it, and among equals the smaller string wins.
// From "last-a", "m" and "z" the result is "m", though "last-a" sorts first. The tags are listed
// in varying order, so taking the first or the last one seen would fail. No name function is
// given, so gtest numbers these cases.
INSTANTIATE_TEST_SUITE_P(LoadDirectoryTags, LoadDirectoryPreferredTest,
                         ::testing::Values(PreferredCase{{"last-a", "z"}, "z"},  // "last-" first in order
                                           PreferredCase{{"last-a", "a"}, "a"},  // "last-" second
                                           PreferredCase{{"b", "a"}, "a"},       // smaller wins
                                           PreferredCase{{"last-x"}, "last-x"},  // alone
                                           PreferredCase{{"last-b", "last-a"}, "last-a"},
                                           PreferredCase{{"last-a", "m", "z"}, "m"}));

}  // namespace
}  // namespace kalo::app
