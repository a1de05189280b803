/*
 * Checks how one line of traffic statistics is decoded and written back, comparing the output byte
 * for byte with the expected JSON. Most tests start from one valid frame, change one thing in it,
 * send the text through decodeTrafficFrame and toJson, and apply a matching change to the known
 * output. The tables sort the outcomes by reach: the whole line is refused, one entry goes, or a
 * block of related keys goes. Load events are also decoded on their own through decodeLoadEvents,
 * and text replacement covers input that a JSON tree cannot hold. The cases share the base texts
 * but edit fresh copies, so they do not depend on order.
 */
#include "common/protocol/traffic_frame.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace kalo::protocol {
namespace {

using Json = nlohmann::ordered_json;

// Valid as it stands, so a case built on it fails through its own edit alone. The keys are
// deliberately not in written order, and "unknown" has to vanish on output. It is used both inside
// baseInput() and as the start of the single-event cases.
const char* const kEventInput =
    R"({"network":"wifi","id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","at":1700000000000,"route":"r1",)"
    R"("tech":"vless","passive_bps":1000,"confirmed_before_bps":2000,"unknown":[1,2],)"
    R"("alternative":{"bps":3000,"tech":"hysteria2","route":"r2"},"outcome":"switched","direction":"down",)"
    R"("networkContext":"aaaaaaaaaaaaaaaaaaaaaaaa"})";

// A full statistics object as a core might print it: keys in another order,
// one of them in another case, with a route revision and keys of its own.
std::string baseInput() {
  // Several details here are visible only against kBaseOutput: "country", "coreOnly" and
  // "routeRevision" are not carried over, lastRx is given as r2, r1 but written as r1, r2, and an
  // empty tag is left out of a route event yet kept in an hourly entry. The replacement cases
  // search this text for exact pieces, so a change of spelling or spacing here can break them.
  return std::string(R"({"routes":[{"tag":"r1","tech":"vless","rxBytes":600,"txBytes":1200,"country":"DE"},)"
                     R"({"tag":"r2","tech":"hysteria2","rxBytes":400,"txBytes":800}],)"
                     R"("TXBYTES":2000,"rxBytes":1000,"routeRevision":"ffffffffffffffffffffffff","epoch":"run-7",)"
                     R"("history":[{"atMs":4000,"rxBytes":1,"txBytes":2},{"atMs":5000,"rxBytes":3,"txBytes":4}],)"
                     R"("sampledMs":5000,"loadEvents":[)") +
         kEventInput +
         R"(],"routeEvents":[{"tag":"r1","phase":"route_selected","at":100,"seq":1},)"
         R"({"tag":"","phase":"first_data","at":200,"seq":2}],)"
         R"("hourly":[{"tag":"","hour":3600,"rx":1,"tx":2},{"tag":"r1","hour":3600,"rx":3,"tx":4}],)"
         R"("lastRx":{"r2":4000,"r1":3000},"nativeTime":5000,"coreOnly":{"x":1}})";
}

// What the engine writes for baseInput(), byte for byte.
const char* const kBaseOutput =
    R"({"nativeTime":5000,"lastRx":{"r1":3000,"r2":4000},)"
    R"("hourly":[{"tag":"","hour":3600,"rx":1,"tx":2},{"tag":"r1","hour":3600,"rx":3,"tx":4}],)"
    R"("routeEvents":[{"tag":"r1","phase":"route_selected","at":100,"seq":1},{"phase":"first_data","at":200,"seq":2}],)"
    R"("loadEvents":[{"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","at":1700000000000,"route":"r1","tech":"vless",)"
    R"("passive_bps":1000,"confirmed_before_bps":2000,"alternative":{"route":"r2","tech":"hysteria2","bps":3000},)"
    R"("outcome":"switched","direction":"down","network":"wifi","networkContext":"aaaaaaaaaaaaaaaaaaaaaaaa"}],)"
    R"("sampledMs":5000,"history":[{"atMs":4000,"rxBytes":1,"txBytes":2},{"atMs":5000,"rxBytes":3,"txBytes":4}],)"
    R"("epoch":"run-7","rxBytes":1000,"txBytes":2000,)"
    R"("routes":[{"tag":"r1","tech":"vless","rxBytes":600,"txBytes":1200},)"
    R"({"tag":"r2","tech":"hysteria2","rxBytes":400,"txBytes":800}]})";

// Folds refusal and output into one optional, so a test can compare the result with either a text
// or nullopt in a single EXPECT_EQ.
std::optional<std::string> decodeAndWrite(const std::string& input) {
  std::optional<TrafficFrame> frame = decodeTrafficFrame(input);
  if (!frame) return std::nullopt;
  return toJson(*frame).dump();
}

TEST(TrafficFrame, WritesTheValidatedFrameInItsKeyOrder) {
  EXPECT_EQ(decodeAndWrite(baseInput()), kBaseOutput);
  // A trailing newline, as left by a line-based stream, must neither cause a refusal nor show up
  // in the output.
  EXPECT_EQ(decodeAndWrite(baseInput() + "\n"), kBaseOutput);
}

// This also shows that a route event written without a tag reads back the same as one that had an
// empty tag.
TEST(TrafficFrame, WritingIsAFixedPointOfReading) { EXPECT_EQ(decodeAndWrite(kBaseOutput), kBaseOutput); }

using Edit = std::function<void(Json&)>;

// The two edits work on different documents. The input spells a counter "TXBYTES" and has extra
// keys, while the expected output does not, so an edit valid for one side is not always valid for
// the other.
struct FrameCase {
  std::string name;
  Edit input;                    // applied to the parsed baseInput()
  std::optional<Edit> expected;  // applied to kBaseOutput; empty: the line is dropped
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure; without it the report would show the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DecodeTrafficFrame : public testing::TestWithParam<FrameCase> {};

// Both documents are ordered JSON, so editing an existing key keeps its place and the final text
// comparison still checks key order. A key that an edit adds lands at the end of its object.
TEST_P(DecodeTrafficFrame, DropsOrTrimsAsTheRulesSay) {
  const FrameCase& c = GetParam();
  Json input = Json::parse(baseInput());
  c.input(input);
  std::optional<std::string> written = decodeAndWrite(input.dump());
  if (!c.expected) {
    // The streamed part is evaluated only when the expectation fails, which is exactly when the
    // optional holds a value, so the dereference is valid.
    EXPECT_FALSE(written.has_value()) << *written;
    return;
  }
  Json expected = Json::parse(kBaseOutput);
  (*c.expected)(expected);
  // This must be an ASSERT: it ends the test before the next line dereferences an empty optional.
  ASSERT_TRUE(written.has_value()) << "line dropped";
  EXPECT_EQ(*written, expected.dump());
}

// Builds n valid rows with distinct tags t0, t1 and so on. The keys are already in written order,
// so the same call can supply both the input and the expected output.
Json rows(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"tag", "t" + std::to_string(i)}, {"tech", "vless"}, {"rxBytes", i}, {"txBytes", i}});
  return out;
}

// One row for each tech that a route row is expected to accept, using the tech as the tag too.
// "l2tp-ipsec" thereby shows that a tag may contain a hyphen.
Json everyTechRows() {
  Json out = Json::array();
  for (const char* tech :
       {"awg31", "ikev2", "vless", "kaloawg", "hysteria", "hysteria2", "l2tp-ipsec", "shadowsocks"}) {
    out.push_back({{"tag", tech}, {"tech", tech}, {"rxBytes", 1}, {"txBytes", 2}});
  }
  return out;
}

// The last sample lies at (n - 1) * step, and sampledMs must be at least that for the block to
// survive: samples(61, 10) ends at 600 and samples(62, 10) at 610.
Json samples(int n, int step = 1) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back({{"atMs", i * step}, {"rxBytes", i}, {"txBytes", i}});
  return out;
}

Json hours(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back({{"tag", "r1"}, {"hour", i * 3600}, {"rx", 1}, {"tx", 1}});
  return out;
}

// Both at and seq start from 0, so a full list also relies on zero being accepted in each.
Json routeEvents(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back({{"tag", "r1"}, {"phase", "route_switched"}, {"at", i}, {"seq", i}});
  return out;
}

Json lastRx(int n) {
  Json out = Json::object();
  // The offset of 1000 gives the tags equal width, so counting order is also text order. The
  // writer sorts lastRx by tag; with plain numbers t10 would sort before t2 and the expected text
  // would no longer match. The values stay below the base nativeTime of 5000, so none is removed
  // for being too late.
  for (int i = 0; i < n; ++i) out["t" + std::to_string(1000 + i)] = i;
  return out;
}

Json loadEvents(int n) {
  Json out = Json::array();
  Json event = Json::parse(kEventInput);
  for (int i = 0; i < n; ++i) {
    // The index goes into passive_bps, which makes it visible which events survived. The id stays
    // the same in all of them, so these cases also rely on repeated ids being accepted.
    event["passive_bps"] = i;
    out.push_back(event);
  }
  return out;
}

// The written form of loadEvents(n) restricted to elements [from, n).
Json writtenLoadEvents(int from, int n) {
  // The template comes from the written output rather than kEventInput, because the two differ in
  // key order and in the "unknown" key.
  Json all = Json::parse(kBaseOutput)["loadEvents"][0];
  Json out = Json::array();
  for (int i = from; i < n; ++i) {
    all["passive_bps"] = i;
    out.push_back(all);
  }
  return out;
}

// These four keys stand or fall together: when nativeTime is unusable or one of the lists is too
// long, the output has none of them.
void dropNative(Json& j) {
  for (const char* k : {"nativeTime", "lastRx", "hourly", "routeEvents"}) j.erase(k);
}
// An unusable history takes sampledMs with it. The reverse does not hold: with history absent from
// the input, a valid sampledMs is still written.
void dropHistory(Json& j) {
  j.erase("history");
  j.erase("sampledMs");
}
Edit set(const char* key, Json value) {
  // The value is captured by copy, but key is captured as a pointer, so it has to outlive the
  // edit; the string literals passed here do.
  return [=](Json& j) { j[key] = value; };
}
Edit erase(const char* key) {
  return [=](Json& j) { j.erase(key); };
}
// Runs a before b on the same document, so b sees the changes made by a. Calls can be nested to
// chain three edits.
Edit both(Edit a, Edit b) {
  return [=](Json& j) {
    a(j);
    b(j);
  };
}
// As an expected edit this means the output equals kBaseOutput, unlike kDropped, which means there
// is no output at all.
const Edit kNothing = [](Json&) {};
const std::optional<Edit> kDropped;

// Cases about the whole line. A missing or invalid epoch, total counter or routes list refuses it,
// and so does a value of the wrong JSON type in a known field outside loadEvents. The limits are
// tested on both sides: an epoch of 100 characters passes and 101 fails, 512 routes pass and 513
// fail.
INSTANTIATE_TEST_SUITE_P(
    Line, DecodeTrafficFrame,
    testing::Values(FrameCase{"RxBytesMissing", erase("rxBytes"), kDropped},
                    FrameCase{"RxBytesNegative", set("rxBytes", -1), kDropped},
                    FrameCase{"TxBytesAsText",
                              [](Json& j) {
                                // The differently cased key has to go first. Otherwise the input
                                // would name the counter twice, which is refused by itself, and
                                // the case would not show that text is rejected as a number.
                                j.erase("TXBYTES");
                                j["txBytes"] = "1";
                              },
                              kDropped},
                    FrameCase{"TxBytesTwiceInOtherCase", set("txBytes", 5), kDropped},
                    FrameCase{"RoutesNull", set("routes", nullptr), kDropped},
                    FrameCase{"RoutesMissing", erase("routes"), kDropped},
                    FrameCase{"RoutesNotAList", set("routes", Json::object()), kDropped},
                    FrameCase{"EpochMissing", erase("epoch"), kDropped},
                    FrameCase{"EpochBreaksTagRule", set("epoch", "run 7"), kDropped},
                    FrameCase{"Epoch101Chars", set("epoch", std::string(101, 'e')), kDropped},
                    FrameCase{"Epoch100Chars", set("epoch", std::string(100, 'e')),
                              set("epoch", std::string(100, 'e'))},
                    FrameCase{"Routes513", set("routes", rows(513)), kDropped},
                    FrameCase{"Routes512", set("routes", rows(512)), set("routes", rows(512))},
                    FrameCase{"RoutesEmpty", set("routes", Json::array()), set("routes", Json::array())},
                    FrameCase{"WrongTypeInRow", [](Json& j) { j["routes"][1]["rxBytes"] = "400"; }, kDropped},
                    FrameCase{"WrongTypeInHourlyOfDroppedBlock",
                              [](Json& j) {
                                // Without nativeTime the hourly list would be discarded anyway,
                                // yet the fractional hour still refuses the line: types are
                                // checked even in a block that will not be written.
                                j.erase("nativeTime");
                                j["hourly"][0]["hour"] = 1.5;
                              },
                              kDropped},
                    FrameCase{"WrongTypeInLastRx", [](Json& j) { j["lastRx"]["r1"] = "3000"; }, kDropped},
                    FrameCase{"HistorySampleNotAnObject", [](Json& j) { j["history"][0] = "x"; }, kDropped},
                    FrameCase{"NativeTimeFraction", set("nativeTime", 5000.5), kDropped},
                    FrameCase{"RouteRevisionNotText", set("routeRevision", 7), kDropped},
                    FrameCase{"HistoryNotAList", set("history", Json::object()), kDropped},
                    FrameCase{"UnknownKeysIgnored", set("somethingNew", Json::array({1, "x", nullptr})), kNothing}),
    testing_support::CaseName());

// Cases where one bad entry goes and its neighbours stay. The type is right but the content is
// not: a row with txBytes -1 is removed, whereas a row with rxBytes "400" refuses the line. A null
// row counts as a bad entry too. In lastRx the bound is inclusive: with nativeTime 5000, a time of
// 5000 stays and 5001 goes.
INSTANTIATE_TEST_SUITE_P(
    Entries, DecodeTrafficFrame,
    testing::Values(FrameCase{"RowWithUnknownTech", [](Json& j) { j["routes"][0]["tech"] = "vmess"; },
                              [](Json& j) { j["routes"].erase(0); }},
                    FrameCase{"RowWithoutTxBytes", [](Json& j) { j["routes"][0].erase("txBytes"); },
                              [](Json& j) { j["routes"].erase(0); }},
                    FrameCase{"RowNegative", [](Json& j) { j["routes"][1]["txBytes"] = -1; },
                              [](Json& j) { j["routes"].erase(1); }},
                    FrameCase{"RowNull", [](Json& j) { j["routes"][0] = nullptr; },
                              [](Json& j) { j["routes"].erase(0); }},
                    FrameCase{"RowTagBreaksTagRule", [](Json& j) { j["routes"][0]["tag"] = "r 1"; },
                              [](Json& j) { j["routes"].erase(0); }},
                    FrameCase{"RowTag101Chars", [](Json& j) { j["routes"][0]["tag"] = std::string(101, 't'); },
                              [](Json& j) { j["routes"].erase(0); }},
                    FrameCase{"RowEveryTech", set("routes", everyTechRows()), set("routes", everyTechRows())},
                    FrameCase{"LastRxAboveNativeTime", [](Json& j) { j["lastRx"]["r2"] = 5001; },
                              [](Json& j) { j["lastRx"].erase("r2"); }},
                    FrameCase{"LastRxAtNativeTime", [](Json& j) { j["lastRx"]["r2"] = 5000; },
                              [](Json& j) { j["lastRx"]["r2"] = 5000; }},
                    FrameCase{"LastRxNegativeAndBadTag",
                              [](Json& j) {
                                j["lastRx"]["r1"] = -1;
                                // The expected edit does not mention this tag, since kBaseOutput
                                // never had it; r2 must remain untouched beside the two bad
                                // entries.
                                j["lastRx"]["bad tag"] = 1;
                              },
                              [](Json& j) { j["lastRx"].erase("r1"); }},
                    FrameCase{"HourlyInvalidEntries",
                              [](Json& j) {
                                j["hourly"][0]["rx"] = -1;
                                // The space breaks the tag rule. The missing rx and tx are not the
                                // reason, as the next entry lacks them too and is kept.
                                j["hourly"].push_back({{"tag", "no good"}, {"hour", 1}});
                                j["hourly"].push_back({{"tag", "r3"}});
                              },
                              [](Json& j) {
                                j["hourly"].erase(0);
                                // An hourly entry with just a tag is kept, and its missing hour,
                                // rx and tx are written as 0.
                                j["hourly"].push_back({{"tag", "r3"}, {"hour", 0}, {"rx", 0}, {"tx", 0}});
                              }},
                    FrameCase{"RouteEventsInvalidEntries",
                              [](Json& j) {
                                j["routeEvents"][0]["phase"] = "route_lost";
                                // This event has no seq and is expected to go. The missing tag is
                                // not the cause, because the first_data event is written without
                                // one and still reads back.
                                j["routeEvents"].push_back({{"phase", "tunnel_started"}, {"at", 5}});
                              },
                              [](Json& j) { j["routeEvents"].erase(0); }},
                    FrameCase{"RouteEventBadTagMissingAtNegativeSeq",
                              [](Json& j) {
                                j["routeEvents"][0]["tag"] = "r 1";
                                j["routeEvents"][1].erase("at");
                                j["routeEvents"].push_back({{"phase", "tunnel_started"}, {"at", 5}, {"seq", -1}});
                                // The single survivor: it has no tag, and zero is valid for both
                                // at and seq. The events before it fail in turn on a space in the
                                // tag, a missing at and a negative seq.
                                j["routeEvents"].push_back({{"phase", "route_switched"}, {"at", 0}, {"seq", 0}});
                              },
                              [](Json& j) {
                                j["routeEvents"] = Json::array({{{"phase", "route_switched"}, {"at", 0}, {"seq", 0}}});
                              }},
                    FrameCase{"LoadEventsNotAList", set("loadEvents", "x"), erase("loadEvents")},
                    FrameCase{"LoadEventsNull", set("loadEvents", nullptr), erase("loadEvents")},
                    FrameCase{"ThirtyLoadEventsReadTheLast24", set("loadEvents", loadEvents(30)),
                              set("loadEvents", writtenLoadEvents(6, 30))},
                    FrameCase{"LoadEventWrongTypeDropsOnlyThatEvent",
                              [](Json& j) {
                                j["loadEvents"] = loadEvents(3);
                                // Inside loadEvents a wrong type costs just that event. The same
                                // mistake in a history sample or a route row would refuse the
                                // whole line.
                                j["loadEvents"][1]["at"] = "now";
                              },
                              [](Json& j) {
                                j["loadEvents"] = writtenLoadEvents(0, 3);
                                j["loadEvents"].erase(1);
                              }},
                    FrameCase{"LoadEventInvalidAmongOlderOnesOutsideTheWindow",
                              [](Json& j) {
                                j["loadEvents"] = loadEvents(25);
                                j["loadEvents"][0]["at"] = "ignored, outside the last 24";
                                // A failed outcome may not carry a measured alternative, so this
                                // event is invalid. Of 25 events the last 24 are indices 1 to 24;
                                // losing index 24 leaves 1 to 23, hence the bounds (1, 24) in the
                                // expected edit.
                                j["loadEvents"][24]["outcome"] = "failed";
                              },
                              set("loadEvents", writtenLoadEvents(1, 24))}),
    testing_support::CaseName());

// Cases where a fault removes a whole group of keys. Lists over their limit are not shortened,
// unlike loadEvents: 61 samples, 256 lastRx tags, 2048 hourly entries and 128 route events pass,
// and one more drops the block. History61 and History62 move sampledMs along with the last sample
// so that the count alone decides. With nativeTime 0, lastRx loses r2 at 1, but route events at
// 100 and 200 stay, so nativeTime does not bound them.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DecodeTrafficFrame,
    testing::Values(FrameCase{"History61", both(set("history", samples(61, 10)), set("sampledMs", 600)),
                              both(set("history", samples(61, 10)), set("sampledMs", 600))},
                    FrameCase{"History62", both(set("history", samples(62, 10)), set("sampledMs", 610)), dropHistory},
                    FrameCase{"SampledMsNegative", set("sampledMs", -1), dropHistory},
                    FrameCase{"SampledMsMissing", erase("sampledMs"), dropHistory},
                    FrameCase{"SampleAfterSampledMs", [](Json& j) { j["history"][1]["atMs"] = 5001; }, dropHistory},
                    FrameCase{"SampleAtSampledMs", [](Json& j) { j["history"][0]["atMs"] = 5000; },
                              [](Json& j) { j["history"][0]["atMs"] = 5000; }},
                    FrameCase{"SampleNegativeRx", [](Json& j) { j["history"][1]["rxBytes"] = -1; }, dropHistory},
                    FrameCase{"SampleNegativeTx", [](Json& j) { j["history"][0]["txBytes"] = -1; }, dropHistory},
                    FrameCase{"SampleWithoutTxBytes", [](Json& j) { j["history"][0].erase("txBytes"); }, dropHistory},
                    FrameCase{"SampledMsWithoutHistory", erase("history"), erase("history")},
                    FrameCase{"NativeTimeMissing", erase("nativeTime"), dropNative},
                    FrameCase{"NativeTimeNegative", set("nativeTime", -1), dropNative},
                    FrameCase{"NativeTimeZeroKeepsEntriesAtZero",
                              both(set("nativeTime", 0), set("lastRx", Json{{"r1", 0}, {"r2", 1}})),
                              both(set("nativeTime", 0), set("lastRx", Json{{"r1", 0}}))},
                    FrameCase{"LastRx256", set("lastRx", lastRx(256)), set("lastRx", lastRx(256))},
                    FrameCase{"LastRx257", set("lastRx", lastRx(257)), dropNative},
                    FrameCase{"Hourly2048", set("hourly", hours(2048)), set("hourly", hours(2048))},
                    FrameCase{"Hourly2049", set("hourly", hours(2049)), dropNative},
                    FrameCase{"RouteEvents128", set("routeEvents", routeEvents(128)),
                              set("routeEvents", routeEvents(128))},
                    FrameCase{"RouteEvents129", set("routeEvents", routeEvents(129)), dropNative}),
    testing_support::CaseName());

struct EventCase {
  std::string name;
  Edit edit;  // applied to kEventInput
  // Whether decodeLoadEvents keeps the edited event.
  bool valid;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class LoadEventValid : public testing::TestWithParam<EventCase> {};

// The event is wrapped in a one-element list because decodeLoadEvents takes the whole array, so
// the result size is 1 for a kept event and 0 for a dropped one.
TEST_P(LoadEventValid, FollowsFieldAndOutcomeRules) {
  Json event = Json::parse(kEventInput);
  GetParam().edit(event);
  Json list = Json::array({event});
  // The decoder works on json::Value rather than the type used for editing, so the list passes
  // through text. The value is a named local because the decoder receives its address.
  json::Value value = json::Value::parse(list.dump());
  EXPECT_EQ(decodeLoadEvents(&value).size(), GetParam().valid ? 1u : 0u) << event.dump();
}

// Separates three states of the measurement: a number, an explicit JSON null from
// alternative(nullptr), and no key at all from alternative(std::nullopt).
Edit alternative(std::optional<Json> bps) {
  return [=](Json& j) {
    // This tests whether an argument was given, not what it holds, so a JSON null or 0 still takes
    // the first branch and is stored.
    if (bps) {
      j["alternative"]["bps"] = *bps;
    } else {
      j["alternative"].erase("bps");
    }
  };
}

// The outcome decides which measurements must be present. "switched" needs a confirmed speed and a
// measured alternative; "kept" accepts no alternative or a measured one; "failed" accepts none, or
// an unmeasured one if a confirmed speed exists. Passive speed may be 0 to 100000000000, while the
// other two start at 1. Speeds are not compared with each other: a confirmed speed at the maximum
// is valid beside an alternative of 3000. The tech list is narrower than for rows, which accept
// ikev2 and kaloawg.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEventValid,
    testing::Values(
        EventCase{"SwitchedWithMeasuredAlternative", kNothing, true},
        EventCase{"SwitchedWithoutAlternative", erase("alternative"), false},
        EventCase{"SwitchedWithoutConfirmed", erase("confirmed_before_bps"), false},
        EventCase{"KeptWithoutAlternative", both(set("outcome", "kept"), erase("alternative")), true},
        EventCase{"KeptWithMeasuredAlternative", set("outcome", "kept"), true},
        EventCase{"KeptWithUnmeasuredAlternative", both(set("outcome", "kept"), alternative(std::nullopt)), false},
        EventCase{"FailedWithUnmeasuredAlternative", both(set("outcome", "failed"), alternative(nullptr)), true},
        EventCase{"FailedWithMeasuredAlternative", set("outcome", "failed"), false},
        EventCase{"FailedWithNeither",
                  both(set("outcome", "failed"), both(erase("alternative"), set("confirmed_before_bps", nullptr))),
                  true},
        EventCase{"FailedWithOnlyAlternative",
                  both(set("outcome", "failed"), both(alternative(nullptr), erase("confirmed_before_bps"))), false},
        EventCase{"UnknownOutcome", set("outcome", "lost"), false},
        EventCase{"PassiveZero", set("passive_bps", 0), true},
        EventCase{"PassiveNegative", set("passive_bps", -1), false},
        EventCase{"PassiveMissing", erase("passive_bps"), false},
        EventCase{"PassiveAtMaximum", set("passive_bps", 100000000000), true},
        EventCase{"PassiveAboveMaximum", set("passive_bps", 100000000001), false},
        EventCase{"ConfirmedZero", set("confirmed_before_bps", 0), false},
        EventCase{"ConfirmedAtMaximum", set("confirmed_before_bps", 100000000000), true},
        EventCase{"ConfirmedAboveMaximum", set("confirmed_before_bps", 100000000001), false},
        EventCase{"AlternativeBpsAtMaximum", alternative(100000000000), true},
        EventCase{"AlternativeBpsAboveMaximum", alternative(100000000001), false},
        EventCase{"AlternativeRouteBreaksTagRule", [](Json& j) { j["alternative"]["route"] = "r 2"; }, false},
        EventCase{"AlternativeWithoutTech", [](Json& j) { j["alternative"].erase("tech"); }, false},
        EventCase{"AtNegative", set("at", -1), false}, EventCase{"AlternativeBpsZero", alternative(0), false},
        EventCase{"AlternativeSameRoute", [](Json& j) { j["alternative"]["route"] = "r1"; }, false},
        EventCase{"AlternativeTechNotForLoad", [](Json& j) { j["alternative"]["tech"] = "ikev2"; }, false},
        EventCase{"AlternativeNotAnObject", set("alternative", 3), false},
        EventCase{"TechNotForLoad", set("tech", "kaloawg"), false},
        EventCase{"IdUpperCase", set("id", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"), false},
        EventCase{"IdVersion1", set("id", "6f1c2a3b-4d5e-1f60-8a7b-9c0d1e2f3a4b"), false},
        EventCase{"IdBadVariant", set("id", "6f1c2a3b-4d5e-4f60-7a7b-9c0d1e2f3a4b"), false},
        EventCase{"AtZero", set("at", 0), false}, EventCase{"RouteBreaksTagRule", set("route", ""), false},
        EventCase{"NetworkContextEmpty", set("networkContext", ""), true},
        EventCase{"NetworkContextShort", set("networkContext", "aaaa"), false},
        EventCase{"BadNetwork", set("network", "satellite"), false},
        EventCase{"BadDirection", set("direction", "sideways"), false},
        EventCase{"KeysInOtherCase",
                  [](Json& j) {
                    j["PASSIVE_BPS"] = j["passive_bps"];
                    // Removing the original spelling matters, because a key present in two
                    // spellings counts as repeated and makes the event invalid.
                    j.erase("passive_bps");
                  },
                  true},
        EventCase{"KeyTwiceInOtherCase", set("Outcome", "switched"), false}),
    testing_support::CaseName());

TEST(TrafficFrame, WritesTheEngineRevisionBetweenEpochAndCounters) {
  // The smallest accepted frame. It also shows that absent optional blocks are left out of the
  // output rather than written as empty lists or nulls.
  std::optional<TrafficFrame> frame = decodeTrafficFrame(R"({"epoch":"e","rxBytes":1,"txBytes":2,"routes":[]})");
  ASSERT_TRUE(frame);
  // Set by hand because a routeRevision in the input is checked for being text but is not carried
  // into the output.
  frame->routeRevision = "0123456789abcdef01234567";
  EXPECT_EQ(toJson(*frame).dump(),
            R"({"epoch":"e","routeRevision":"0123456789abcdef01234567","rxBytes":1,"txBytes":2,"routes":[]})");
}

// Edits the raw text instead of a parsed tree, since a tree cannot hold the same name twice or a
// number such as 1E400.
struct ReplaceCase {
  std::string name;
  // The first occurrence is the one replaced, so the piece has to include enough text, usually the
  // value, to hit the intended member.
  std::string from;                     // a piece of baseInput()
  std::string to;                       // what replaces it
  std::optional<std::string> expected;  // the frame written; empty: dropped
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

// Values that cannot be read: a repeated name, a number beyond a double.
class UnreadableValues : public testing::TestWithParam<ReplaceCase> {};

TEST_P(UnreadableValues, MatterOnlyInMembersTheRecordsName) {
  const ReplaceCase& c = GetParam();
  std::string input = baseInput();
  const std::size_t at = input.find(c.from);
  // Stops a case whose piece no longer occurs in baseInput(); replace() would otherwise throw for
  // a position of npos.
  ASSERT_NE(at, std::string::npos) << c.from;
  input.replace(at, c.from.size(), c.to);
  EXPECT_EQ(decodeAndWrite(input), c.expected);
}

// The base frame has a single load event, so losing it empties the list, and an empty list is
// written as no key at all.
std::string withoutLoadEvents() {
  Json out = Json::parse(kBaseOutput);
  out.erase("loadEvents");
  return out.dump();
}

// A repeated name is harmless in members the decoder ignores, even when nested inside them. In a
// known member it refuses the line although both values are equal, as with the epoch given twice.
INSTANTIATE_TEST_SUITE_P(
    RepeatedNames, UnreadableValues,
    testing::Values(
        ReplaceCase{"InsideAnUnnamedMember", R"("coreOnly":{"x":1})", R"("coreOnly":{"x":1,"x":2})", kBaseOutput},
        ReplaceCase{"UnnamedMemberTwice", R"("coreOnly":{"x":1})", R"("coreOnly":1,"coreOnly":2)", kBaseOutput},
        ReplaceCase{"UnnamedRowKeyTwice", R"("country":"DE")", R"("country":"DE","country":"FR")", kBaseOutput},
        ReplaceCase{"UnnamedEventKey", R"("unknown":[1,2])", R"("unknown":{"a":1,"a":2})", kBaseOutput},
        ReplaceCase{"EpochTwice", R"("epoch":"run-7")", R"("epoch":"run-7","epoch":"run-7")", std::nullopt},
        ReplaceCase{"RowCounterTwice", R"("rxBytes":600)", R"("rxBytes":600,"rxBytes":600)", std::nullopt},
        ReplaceCase{"LastRxTagTwice", R"("r1":3000)", R"("r1":3000,"r1":3000)", std::nullopt},
        // Inside loadEvents a value that cannot be read drops only its event.
        ReplaceCase{"EventFieldTwice", R"("passive_bps":1000)", R"("passive_bps":1000,"passive_bps":1000)",
                    withoutLoadEvents()}),
    testing_support::CaseName());

// 1E400 is too large for a double and 1e-400 too small, and both count as unreadable rather than
// as out of range. That changes the reach: nativeTime -1 removes just its block, but -1E400
// refuses the line. The 30-digit integer would fit a double's range but not 64 bits, and as a
// counter it is refused as well.
INSTANTIATE_TEST_SUITE_P(
    NumbersBeyondRange, UnreadableValues,
    testing::Values(
        ReplaceCase{"InAnUnnamedMember", R"("coreOnly":{"x":1})", R"("coreOnly":{"x":1E400,"y":-1E400})", kBaseOutput},
        ReplaceCase{"InAnUnnamedRowKey", R"("country":"DE")", R"("country":1E400)", kBaseOutput},
        ReplaceCase{"InAnUnnamedEventKey", R"("unknown":[1,2])", R"("unknown":[1E400,1e-400])", kBaseOutput},
        ReplaceCase{"TotalCounter", R"("rxBytes":1000)", R"("rxBytes":1E400)", std::nullopt},
        ReplaceCase{"TotalCounterUnderflow", R"("rxBytes":1000)", R"("rxBytes":1e-400)", std::nullopt},
        ReplaceCase{"TotalCounterBeyond64Bits", R"("rxBytes":1000)", R"("rxBytes":123456789012345678901234567890)",
                    std::nullopt},
        ReplaceCase{"NativeTime", R"("nativeTime":5000)", R"("nativeTime":-1E400)", std::nullopt},
        ReplaceCase{"RowCounter", R"("rxBytes":600)", R"("rxBytes":1E400)", std::nullopt},
        ReplaceCase{"SampleTime", R"("atMs":4000)", R"("atMs":1E400)", std::nullopt},
        ReplaceCase{"LastRxTime", R"("r1":3000)", R"("r1":1E400)", std::nullopt},
        ReplaceCase{"EventField", R"("passive_bps":1000)", R"("passive_bps":1E400)", withoutLoadEvents()}),
    testing_support::CaseName());

TEST(TrafficFrame, RefusesAByteOrderMark) {
  // The same object without the three leading bytes is accepted in an earlier test, so the mark
  // alone causes the refusal. It sits in a separate ordinary literal because escapes are not
  // interpreted in a raw string.
  EXPECT_FALSE(
      decodeTrafficFrame("\xEF\xBB\xBF"
                         R"({"epoch":"e","rxBytes":1,"txBytes":2,"routes":[]})"));
}

TEST(LoadEvent, WritesAbsentNumbersAsNullAndLeavesOutEmptyParts) {
  // Built directly, so this exercises the writer without the decoder's checks. The absent
  // confirmed speed becomes null, while the absent alternative and the empty networkContext leave
  // no key behind.
  LoadEvent e{.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
              .at = 1,
              .route = "r1",
              .tech = "awg31",
              .passiveBps = 0,
              .confirmedBeforeBps = {},
              .alternative = {},
              .outcome = "failed",
              .direction = "up",
              .network = "other",
              .networkContext = ""};
  EXPECT_EQ(toJson(e).dump(),
            R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","at":1,"route":"r1","tech":"awg31","passive_bps":0,)"
            R"("confirmed_before_bps":null,"outcome":"failed","direction":"up","network":"other"})");
  // Once an alternative exists, its missing bps is written as null, so a reader can tell an
  // unmeasured alternative from no alternative.
  e.alternative = LoadAlternative{"r2", "vless", {}};
  e.confirmedBeforeBps = 5;
  EXPECT_NE(toJson(e).dump().find(R"("alternative":{"route":"r2","tech":"vless","bps":null})"), std::string::npos);
}

}  // namespace
}  // namespace kalo::protocol
