// The engine telemetry journal in virtual time, over a scripted API client
// and a real preferences file.
#include "app/features/android_auto/routes/engine_telemetry.h"

#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "common/crypto/sha256.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::signedIn;

// 472222 * 3600, so an hour row that starts here is aligned to the clock. The whole connection,
// from half past to 40 minutes past, lies inside this one hour.
constexpr std::int64_t kHourStart = 1'699'999'200;      // seconds, a whole hour
constexpr std::int64_t kIssuedAt = kHourStart + 1'800;  // half past
// The earliest time a report may carry, in milliseconds; engine times before it are raised to it.
constexpr std::int64_t kLow = kIssuedAt * 1000;
constexpr std::int64_t kAge = 600'000;  // the connection is 10 min old
// The time of the attempt plus the age of the connection. Reports use it as the present, and
// engine times are moved onto it and never go beyond it.
constexpr std::int64_t kAnchor = kLow + kAge;
constexpr std::int64_t kMinute = 60'000;

// The account stays readable in the key, so a pass can pick out one account's entries by prefix.
// Receipt and epoch are hashed together, which gives each engine run on each receipt a journal of
// its own. Its entries add "/live", "/e" with a sequence number or "/h" with an hour.
std::string journalKey(const std::string& receipt, const std::string& epoch, std::int64_t account = 7) {
  return "brio_engine_" + std::to_string(account) + "_" + crypto::sha256Hex(receipt + "/" + epoch);
}

// Gives each test a signed-in account, a connection ten minutes old, a telemetry object on virtual
// time and helpers that look at the two places results show up: the preferences store and the
// requests the scripted adapter has seen. An answer that is not scripted is a 404, which ends a
// pass and leaves the entries in the store.
class EngineTelemetryTest : public testing::RoutesFixture {
 protected:
  EngineTelemetryTest() {
    // The connection notes the monotonic time at which it is made, so this has to come before the
    // clock moves; the other way round its age would be zero and the anchor would fall on `kLow`.
    made_ = connection();
    clock_.clock_.advance(std::chrono::milliseconds(kAge));
    telemetry_ = std::make_unique<BrioEngineTelemetry>(*client_, [this] { return Preferences::open(folder()); });
  }

  QString folder() const { return dir_.path() + "/store"; }
  std::shared_ptr<Preferences> store() { return Preferences::open(folder()); }

  // Each optional is something the journal cannot do without, and a test passes nullopt to take it
  // away. The default revision is the one `frame` reports.
  ContainerConnection connection(std::optional<std::string> receipt = "receipt-1",
                                 std::optional<std::int64_t> issuedAt = kIssuedAt,
                                 std::optional<std::string> revision = hex('a')) {
    AutoProfile::Fields fields;
    fields.meta.revision = std::move(revision);
    return ContainerConnection{AutoProfile(std::move(fields)),
                               "ticket-1",
                               "box-1",
                               1,
                               {{"proxy-1", hex('1')}, {"proxy-2", hex('2')}},
                               std::nullopt,
                               std::move(receipt),
                               issuedAt,
                               clock_.clock_.monotonicMs()};
  }
  // A frame whose engine clock is `behindMs` behind the anchor.
  static Json frame(Json extra = Json::object(), std::int64_t behindMs = 0, const std::string& epoch = "run-1") {
    Json stats{{"epoch", epoch}, {"nativeTime", kAnchor - behindMs}, {"routeRevision", hex('a')}};
    // Extras are written over the defaults, so a test can replace "routeRevision" or "nativeTime"
    // as well as add keys.
    for (const auto& [key, value] : extra.items()) stats[key] = value;
    return stats;
  }
  void observe(const Json& stats, bool force = false) { observe(made_, stats, force); }
  // Waits for the journal step and then gives the flush it started a turn, so a test can look at
  // the store and at `adapter_->seen` right after the call.
  void observe(const ContainerConnection& made, const std::optional<Json>& stats, bool force = false,
               const AuthAuthenticated& auth = signedIn()) {
    QCoro::waitFor(telemetry_->observe(auth, made, stats, force));
    QCoreApplication::processEvents();  // the flush it starts
  }
  void flush(const AuthAuthenticated& auth = signedIn()) {
    QCoro::waitFor(telemetry_->flush(auth));
    QCoreApplication::processEvents();
  }
  // Every journal entry of the store: key -> the decoded entry.
  std::map<std::string, Json> entries(const std::string& prefix = "brio_engine_") {
    std::map<std::string, Json> out;
    std::shared_ptr<Preferences> preferences = store();
    for (const std::string& key : preferences->keys()) {
      if (!key.starts_with(prefix)) continue;
      const std::optional<std::string> text = preferences->getString(key);
      // Text that is no JSON becomes a discarded value rather than an exception, and a stored
      // value that is not a string is returned as it is. Broken entries can so be listed like the
      // others.
      out[key] = text ? Json::parse(*text, nullptr, false) : *preferences->get(key);
    }
    return out;
  }
  Json body(const std::string& entry, const std::string& epoch = "run-1") {
    // `at` throws when the entry does not exist, which fails the test. The body is copied out
    // before the temporary map goes away.
    return entries().at(journalKey("receipt-1", epoch) + "/" + entry)["body"];
  }
  std::vector<std::string> sentEntries() {
    std::vector<std::string> out;
    for (const ApiRequest& request : adapter_->seen) {
      EXPECT_EQ(request.url.path(), "/v1/subscription/auto/container/engine");
      const Json sent = Json::parse(request.body.toStdString());
      // Tells the kinds of report apart by their keys. A closing record has both events and
      // presence, so it has to be tested before plain events.
      out.push_back(sent.contains("hours")                                 ? "h"
                    : sent.contains("events") && sent.contains("presence") ? "closing"
                    : sent.contains("events")                              ? "e"
                                                                           : "live");
    }
    return out;
  }

  ContainerConnection made_ = connection();
  std::unique_ptr<BrioEngineTelemetry> telemetry_;
};

TEST_F(EngineTelemetryTest, NothingIsJournalledWithoutWhatTheJournalNeeds) {
  // Each case below takes away or spoils one thing and keeps the rest valid, so a failure points
  // to the one check that let it through.
  Json floatTime = frame();
  floatTime["nativeTime"] = 1.5;
  Json noEpoch = frame();
  noEpoch.erase("epoch");
  const struct {
    const char* what;
    ContainerConnection made;
    std::optional<Json> stats;
  } cases[] = {
      {"no failure receipt", connection(std::nullopt), frame()},
      {"no attemptIssuedAt", connection("receipt-1", std::nullopt), frame()},
      {"a profile without a route revision", connection("receipt-1", kIssuedAt, std::nullopt), frame()},
      {"no statistics", made_, std::nullopt},
      {"no epoch", made_, noEpoch},
      {"a float nativeTime", made_, floatTime},
      {"another route revision", made_, frame({{"routeRevision", hex('b')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Forced, so that the 30 s rule cannot be the reason why nothing is written.
    observe(c.made, c.stats, true);
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(adapter_->seen.empty());
  }
}

TEST_F(EngineTelemetryTest, PresenceIsWrittenAtMostEvery30sUnlessForcedOrTheRouteChanges) {
  const Json receiving = frame({{"lastRx", {{"proxy-1", kAnchor - 1'000}}}});
  observe(receiving);
  const std::string live = journalKey("receipt-1", "run-1") + "/live";
  ASSERT_EQ(entries().size(), 1u);
  Json entry = entries().at(live);
  // Compared as text, which also fixes the number types. A due of 0 means the entry may be sent at
  // once, and "queued" is the wall time of the write.
  EXPECT_EQ(entry.dump(),
            Json({{"due", 0},
                  {"queued", clock_.clock_.nowMs()},
                  {"body",
                   {{"engine", "run-1"},
                    {"receipt", "receipt-1"},
                    {"presence", {{"at", kAnchor}, {"routeId", hex('1')}, {"receivedAt", kAnchor - 1'000}}}}}})
                .dump());
  // A write is recognised by its new "queued" time. That works only if the clock moved since the
  // last write, which is why even the steps that happen "at once" advance it by 1 ms.
  const auto written = [&] { return entries().at(live)["queued"].get<std::int64_t>(); };

  // The forced write at 11 s restarts the 30 s, so the next quiet write falls at 41 s and not at
  // 30 s. The steps take 41.002 s together, so a receive time of `kAnchor` stays within the 90 s
  // in which a route counts as receiving.
  const struct {
    const char* what;
    std::chrono::milliseconds after;
    Json lastRx;
    bool force;
    bool writes;
  } steps[] = {
      {"10 s later, the same route", 10s, {{"proxy-1", kAnchor}}, false, false},
      {"forced", 1s, {{"proxy-1", kAnchor}}, true, true},
      {"29.999 s after the last write", 29'999ms, {{"proxy-1", kAnchor}}, false, false},
      {"30 s after it", 1ms, {{"proxy-1", kAnchor}}, false, true},
      {"another route at once", 1ms, {{"proxy-2", kAnchor}}, false, true},
      {"no route any more", 1ms, Json::object(), false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.clock_.advance(step.after);
    const std::int64_t before = written();
    Json stats = frame({{"lastRx", step.lastRx}});
    stats["nativeTime"] = kAnchor + (clock_.clock_.monotonicMs() - kAge);  // the engine clock runs on too
    observe(stats, step.force);
    EXPECT_EQ(written() != before, step.writes);
  }
  // With no receiver left the presence is still reported, only without a route.
  EXPECT_FALSE(body("live")["presence"].contains("routeId"));
}

TEST_F(EngineTelemetryTest, ThePresenceRouteIsTheLatestReceiverWithin90s) {
  // The window is open at its far end: 89'999 ms counts and 90'000 does not. A receive time after
  // the engine's own clock is dropped, not clamped. In the tie "proxy-2" stands first and wins, so
  // the order in which the frame lists its tags is kept and a later tag needs a strictly later
  // time.
  const struct {
    const char* what;
    Json lastRx;
    std::optional<std::string> routeId;
    std::int64_t receivedAt;
  } cases[] = {
      {"89999 ms ago", {{"proxy-1", kAnchor - 89'999}}, hex('1'), kAnchor - 89'999},
      {"90000 ms ago", {{"proxy-1", kAnchor - 90'000}}, std::nullopt, 0},
      {"after nativeTime", {{"proxy-1", kAnchor + 1}}, std::nullopt, 0},
      {"the later of two", {{"proxy-1", kAnchor - 5'000}, {"proxy-2", kAnchor - 4'000}}, hex('2'), kAnchor - 4'000},
      {"a tie keeps the first met",
       {{"proxy-2", kAnchor - 4'000}, {"proxy-1", kAnchor - 4'000}},
       hex('2'),
       kAnchor - 4'000},
      {"an unknown tag and a float",
       {{"direct", kAnchor}, {"proxy-2", 1.5}, {"proxy-1", kAnchor - 7}},
       hex('1'),
       kAnchor - 7},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new epoch per case opens a new journal, so neither the 30 s rule nor the route of the case
    // before has any effect.
    const std::string epoch = "run-" + std::to_string(++run);
    observe(frame({{"lastRx", c.lastRx}}, 0, epoch));
    const Json presence = body("live", epoch)["presence"];
    EXPECT_EQ(presence.contains("routeId") ? std::optional<std::string>(presence["routeId"]) : std::nullopt, c.routeId);
    if (c.routeId) {
      EXPECT_EQ(presence["receivedAt"], c.receivedAt);
    }
  }
}

TEST_F(EngineTelemetryTest, EngineTimesAreClampedBetweenAttemptIssuedAtAndTheAnchor) {
  // The engine clock is 3 minutes behind; its times move forward by that.
  const std::int64_t behind = 3 * kMinute;
  const std::int64_t native = kAnchor - behind;
  // Adding the 3 minutes puts the first event 20 minutes before the anchor, earlier than the
  // attempt, so it becomes `kLow`. The second lands one minute before the anchor and stays there.
  // The third would be 4 minutes after the anchor and is cut to it.
  observe(frame(
      {{"lastRx", {{"proxy-1", native - 80'000}}},
       {"routeEvents", Json::array({
                           {{"tag", "proxy-1"}, {"phase", "tunnel_started"}, {"at", native - 20 * kMinute}, {"seq", 1}},
                           {{"phase", "first_data"}, {"at", native - kMinute}, {"seq", 2}},
                           {{"tag", "proxy-2"}, {"phase", "route_switched"}, {"at", native + 4 * kMinute}, {"seq", 3}},
                       })}},
      behind));
  const Json events = body("e3")["events"];
  EXPECT_EQ(events.dump(),
            Json::array({{{"seq", 1}, {"at", kLow}, {"phase", "tunnel_started"}, {"routeId", hex('1')}},
                         {{"seq", 2}, {"at", kAnchor - kMinute}, {"phase", "first_data"}},
                         {{"seq", 3}, {"at", kAnchor}, {"phase", "route_switched"}, {"routeId", hex('2')}}})
                .dump());
  // Shifted like the events: 80 s before the engine's clock becomes 80 s before the anchor.
  EXPECT_EQ(body("live")["presence"]["receivedAt"], kAnchor - 80'000);

  // A connection just made: its anchor is attemptIssuedAt itself, and a
  // receive time before it is reported at it.
  const ContainerConnection young = connection("receipt-1");
  // The anchor and "nativeTime" are both `kLow` here, so nothing is shifted. The receive time is 1
  // s older, recent enough to name the route, and is raised to `kLow`.
  observe(young, frame({{"lastRx", {{"proxy-1", kLow - 1'000}}}}, kAnchor - kLow, "run-2"));
  EXPECT_EQ(body("live", "run-2")["presence"]["receivedAt"], kLow);
}

TEST_F(EngineTelemetryTest, RouteEventsAreJournalledOnceEach) {
  // Events 1, 5 and 4 are kept. An unknown tag drops number 2, a float time drops number 3 and the
  // text is no event. An event with no tag at all is fine and simply carries no route.
  const Json events = Json::array({
      {{"tag", "proxy-1"}, {"phase", "tunnel_started"}, {"at", kAnchor - 1'000}, {"seq", 1}},
      {{"tag", "unknown"}, {"phase", "route_selected"}, {"at", kAnchor - 900}, {"seq", 2}},
      {{"phase", "first_data"}, {"at", 1.5}, {"seq", 3}},
      "not an event",
      {{"tag", "proxy-2"}, {"phase", "route_selected"}, {"at", kAnchor - 800}, {"seq", 5}},
      {{"phase", "first_data"}, {"at", kAnchor - 700}, {"seq", 4}},
  });
  observe(frame({{"routeEvents", events}}));
  // Named after the last event kept; the mark is the greatest seq.
  std::map<std::string, Json> written = entries();
  const std::string key = journalKey("receipt-1", "run-1");
  ASSERT_TRUE(written.count(key + "/e4"));
  EXPECT_EQ(written[key + "/e4"]["body"]["events"].size(), 3u);

  // The same frame again: nothing new, no second "e" entry.
  clock_.clock_.advance(1s);
  observe(frame({{"routeEvents", events}}));
  // These are "live" and "e4". Since the mark stands at 5, numbers 1, 5 and 4 no longer count as
  // new.
  EXPECT_EQ(entries().size(), 2u);

  Json more = events;
  more.push_back({{"phase", "route_switched"}, {"at", kAnchor - 100}, {"seq", 6}});
  observe(frame({{"routeEvents", more}}));
  written = entries();
  ASSERT_TRUE(written.count(key + "/e6"));
  // Only number 6 lies above the mark, so the new entry holds that one event and "e4" stays as it
  // was.
  EXPECT_EQ(written[key + "/e6"]["body"]["events"].size(), 1u);
  EXPECT_EQ(written[key + "/e6"]["due"], 0);
}

TEST_F(EngineTelemetryTest, HoursShiftByTheEngineClocksWholeHoursBehind) {
  // The lag is rounded to whole hours, with exactly half an hour rounded away from zero: 20
  // minutes give 0, 30 give 1, 30 minutes ahead give -1. Hour rows move by whole hours only, so
  // they still start on the hour.
  const struct {
    const char* what;
    std::int64_t behind;
    std::int64_t shiftHours;
  } cases[] = {
      {"20 min behind", 20 * kMinute, 0},  {"30 min behind", 30 * kMinute, 1}, {"40 min behind", 40 * kMinute, 1},
      {"30 min ahead", -30 * kMinute, -1}, {"20 min ahead", -20 * kMinute, 0},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string epoch = "run-" + std::to_string(++run);
    // Three engine hours; only the one that lands on the connection's hour
    // overlaps it: the hour before ended before attemptIssuedAt, the one
    // after starts after the anchor.
    Json hourly = Json::array();
    for (std::int64_t h = -1; h <= 1; ++h) {
      // Each row has its own "rx", which shows which one survived. With a shift of 1 the row for h
      // = -1 moves onto `kHourStart`, and its 99 is the expected 100 - 1.
      hourly.push_back({{"tag", "proxy-1"}, {"hour", kHourStart + h * 3600}, {"rx", 100 + h}, {"tx", 7}});
    }
    observe(frame({{"hourly", hourly}}, c.behind, epoch));
    std::map<std::string, Json> written = entries(journalKey("receipt-1", epoch) + "/h");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.begin()->first, journalKey("receipt-1", epoch) + "/h" + std::to_string(kHourStart));
    // An hour waits 15 minutes before it is sent, so its growing counters are gathered into one
    // report.
    EXPECT_EQ(written.begin()->second["due"], clock_.clock_.nowMs() + 900'000);
    EXPECT_EQ(
        written.begin()->second["body"]["hours"].dump(),
        Json::array({{{"routeId", hex('1')}, {"hour", kHourStart}, {"rx", 100 - c.shiftHours}, {"tx", 7}}}).dump());
  }
}

TEST_F(EngineTelemetryTest, AnHourCountsWhenItOverlapsTheConnection) {
  // An hour is kept when it ends after the attempt and starts no later than the anchor. The middle
  // rows do not start on a whole hour and are kept all the same, so alignment is not checked.
  const struct {
    std::int64_t hour;  // on the anchor clock, in seconds
    bool kept;
  } cases[] = {
      {kLow / 1000 - 3'600, false},  // ends at attemptIssuedAt
      {kLow / 1000 - 3'599, true},   // ends a second after it
      {kAnchor / 1000, true},        // starts at the anchor
      {kAnchor / 1000 + 1, false},   // starts after it
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour);
    const std::string epoch = "run-" + std::to_string(++run);
    // The empty tag stands for traffic without a route and is a valid row, so only the time
    // decides here.
    observe(frame({{"hourly", Json::array({{{"tag", ""}, {"hour", c.hour}, {"rx", 1}, {"tx", 1}}})}}, 0, epoch));
    EXPECT_EQ(entries(journalKey("receipt-1", epoch) + "/h").size(), c.kept ? 1u : 0u);
  }
}

TEST_F(EngineTelemetryTest, HourRowsKeepTheirRoutesAndAreRewrittenOnlyWhenTheyChange) {
  // Two of the five rows are kept. An empty tag is written without a route, but a row with no tag
  // key is dropped, unlike a route event without one. An unknown tag and a float counter drop the
  // other two.
  const auto rows = [](std::int64_t rx) {
    return Json::array({
        {{"tag", ""}, {"hour", kHourStart}, {"rx", rx}, {"tx", 1}},
        {{"tag", "proxy-2"}, {"hour", kHourStart}, {"rx", 5}, {"tx", 2}},
        {{"tag", "unknown"}, {"hour", kHourStart}, {"rx", 5}, {"tx", 2}},
        {{"hour", kHourStart}, {"rx", 5}, {"tx", 2}},
        {{"tag", "proxy-1"}, {"hour", kHourStart}, {"rx", 1.5}, {"tx", 2}},
    });
  };
  observe(frame({{"hourly", rows(10)}}));
  const std::string hour = journalKey("receipt-1", "run-1") + "/h" + std::to_string(kHourStart);
  Json entry = entries().at(hour);
  EXPECT_EQ(entry["body"]["hours"].dump(),
            Json::array({{{"hour", kHourStart}, {"rx", 10}, {"tx", 1}},
                         {{"routeId", hex('2')}, {"hour", kHourStart}, {"rx", 5}, {"tx", 2}}})
                .dump());
  const std::int64_t due = entry["due"];

  clock_.clock_.advance(31s);  // past the quiet rule: "live" is written again
  observe(frame({{"hourly", rows(10)}}));
  // "queued" would be 31 s later if the entry had been written again.
  EXPECT_EQ(entries().at(hour)["queued"], entry["queued"]);  // the unchanged hour is not

  clock_.clock_.advance(31s);
  observe(frame({{"hourly", rows(11)}}));
  entry = entries().at(hour);
  EXPECT_EQ(entry["body"]["hours"][0]["rx"], 11);
  // If each rewrite moved the due time, an hour that keeps growing could be put off again and
  // again.
  EXPECT_EQ(entry["due"], due);  // a rewrite keeps its due
  EXPECT_EQ(entry["queued"], clock_.clock_.nowMs());
}

TEST_F(EngineTelemetryTest, APassSendsDueEntriesLiveFirstAndReadsTheAnswers) {
  observe(frame({{"routeEvents", Json::array({{{"phase", "tunnel_started"}, {"at", kAnchor}, {"seq", 1}}})},
                 {"hourly", Json::array({{{"tag", ""}, {"hour", kHourStart}, {"rx", 1}, {"tx", 1}}})}}));
  // The flush that observe started: "live" first, then the events; the
  // hour is not due for 15 min. 404 ends the pass.
  EXPECT_EQ(sentEntries(), (std::vector<std::string>{"live"}));
  const ApiRequest& sent = adapter_->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent.extras.accountId, 7);

  // An entry goes away when it was accepted or when the server names it invalid, since sending it
  // again could not help; the status alone is not enough, the detail has to match. Any other
  // answer keeps it and sets a wait: 30 s without a usable Retry-After, otherwise its value held
  // between 15 s and a day. The 20-digit value does not fit into 64 bits and counts as the longest
  // wait.
  const struct {
    const char* what;
    testing::ScriptedAdapter::Answer answer;
    bool removed;
    std::int64_t waitSeconds;  // until the next pass, when it ends the pass
  } answers[] = {
      {"204", {204, ""}, true, 0},
      {"403 with the detail", {403, R"({"detail":"invalid_brio_engine_report"})"}, true, 0},
      {"422 with the detail", {422, R"({"detail":"invalid_brio_engine_report"})"}, true, 0},
      {"403 without it", {403, R"({"detail":"other"})"}, false, 30},
      {"422 not JSON", {422, "invalid_brio_engine_report"}, false, 30},
      {"429 Retry-After 5", {429, "", {{"Retry-After", "5"}}}, false, 15},
      {"500 Retry-After 100000", {500, "", {{"Retry-After", "100000"}}}, false, 86'400},
      {"503 with a date", {503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, false, 30},
      {"429 with 20 digits", {429, "", {{"Retry-After", "99999999999999999999"}}}, false, 86'400},
      {"no answer at all", {0, "", {}, http::Error{http::Error::Kind::Transport, "refused"}}, false, 30},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.what);
    // A fresh "live" to send first; the flush its observe starts may take it.
    clock_.clock_.advance(1s);
    observe(frame({{"lastRx", Json::object()}}), true);
    // Moves past the wait left by the case before, or the pass would not start. The maximum keeps
    // the wall clock from going back when there is no wait.
    clock_.clock_.setWallClock(std::max(clock_.clock_.nowMs(), telemetry_->nextFlushAt()));
    adapter_->seen.clear();
    const std::size_t before = entries().size();
    // There is one scripted answer, for "live". If that entry is removed the pass goes on, and the
    // next entry gets the default 404 and stays, so the count falls by exactly one.
    adapter_->answers = {c.answer};
    flush();
    ASSERT_FALSE(adapter_->seen.empty());
    EXPECT_EQ(entries().size(), c.removed ? before - 1 : before);
    if (!c.removed) {
      EXPECT_EQ(adapter_->seen.size(), 1u);  // the pass ended
      EXPECT_EQ(telemetry_->nextFlushAt(), clock_.clock_.nowMs() + c.waitSeconds * 1000);
      // Until then no pass starts.
      clock_.clock_.setWallClock(telemetry_->nextFlushAt() - 1);
      adapter_->seen.clear();
      flush();
      EXPECT_TRUE(adapter_->seen.empty());
    }
  }
}

TEST_F(EngineTelemetryTest, APassWritesTheStoreOnceForEverythingItDelivered) {
  adapter_->answers = {{404, ""}};  // the flush observe starts sends nothing away
  observe(frame({{"routeEvents", Json::array({{{"phase", "tunnel_started"}, {"at", kAnchor}, {"seq", 1}}})},
                 {"hourly", Json::array({{{"tag", ""}, {"hour", kHourStart}, {"rx", 1}, {"tx", 1}}})}}));
  // These are "live", "e1" and the hour.
  ASSERT_EQ(entries().size(), 3u);
  clock_.clock_.advance(16min);  // the hour is due too
  clock_.clock_.setWallClock(std::max(clock_.clock_.nowMs(), telemetry_->nextFlushAt()));
  adapter_->seen.clear();
  adapter_->answers = {{204, ""}, {204, ""}, {204, ""}};
  // Holding this pointer lets the test count the pass's writes: it relies on `Preferences::open`
  // giving the telemetry the same object for the same folder.
  std::shared_ptr<Preferences> held = store();
  const std::uint64_t before = held->writes();
  flush();
  EXPECT_EQ(adapter_->seen.size(), 3u);
  EXPECT_TRUE(entries().empty());
  // Three deliveries cost one write, so the pass gathers its removals instead of saving after each
  // answer.
  EXPECT_EQ(held->writes(), before + 1);

  // A pass that ends on a refusal keeps what it delivered before it.
  observe(frame({{"routeEvents", Json::array({{{"phase", "tunnel_ready"}, {"at", kAnchor}, {"seq", 2}}})}}), true);
  // The flush started by this observe met the default 404 and set a wait, which has to be over
  // before the scripted answers can be used.
  clock_.clock_.setWallClock(std::max(clock_.clock_.nowMs(), telemetry_->nextFlushAt()));
  ASSERT_EQ(entries().size(), 2u);
  adapter_->seen.clear();
  adapter_->answers = {{204, ""}, {500, ""}};
  flush();
  EXPECT_EQ(adapter_->seen.size(), 2u);
  // "live" was accepted and is gone; the event entry met the 500 and waits for a later pass.
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(EngineTelemetryTest, AValueRewrittenWhileItsPostIsInFlightStays) {
  observe(frame({{"lastRx", {{"proxy-1", kAnchor}}}}));
  clock_.clock_.setWallClock(telemetry_->nextFlushAt());
  // The last value makes the adapter hold this answer back until `release`, which keeps the post
  // in flight.
  adapter_->answers = {{204, "", {}, std::nullopt, true}};
  adapter_->seen.clear();
  // Started detached, because waiting for the pass here would block the test before it could
  // release the answer.
  runDetached("flush", [this] { return telemetry_->flush(signedIn()); });
  ASSERT_EQ(adapter_->seen.size(), 1u);
  // Meanwhile a forced observe writes "live" anew; its flush finds the
  // pass running and sends nothing of its own.
  observe(frame({{"lastRx", {{"proxy-2", kAnchor}}}}), true);
  EXPECT_EQ(adapter_->seen.size(), 1u);
  adapter_->release();
  ASSERT_TRUE(testing::runUntil([&] { return adapter_->gates.empty() && adapter_->answers.empty(); }, 2000));
  QCoreApplication::processEvents();
  // The 204 was for the older value with "proxy-1". Removing the entry by its key alone would lose
  // the newer presence, which was never sent.
  EXPECT_EQ(body("live")["presence"]["routeId"], hex('2'));
}

TEST_F(EngineTelemetryTest, CloseWritesTheClosingRecordAndMakesTheHoursDue) {
  observe(frame({{"hourly", Json::array({{{"tag", ""}, {"hour", kHourStart}, {"rx", 1}, {"tx", 1}}})},
                 {"routeEvents", Json::array({{{"phase", "tunnel_started"}, {"at", kAnchor}, {"seq", 1}}})}}));
  clock_.clock_.advance(2s);
  // Moves only the wall clock, to end the wait after the first flush's 404. The anchor runs on the
  // monotonic clock, so the closing time below is 2 s after `kAnchor` and not later.
  clock_.clock_.setWallClock(telemetry_->nextFlushAt());
  adapter_->seen.clear();
  adapter_->answers = {{204, ""}, {204, ""}, {204, ""}};
  QCoro::waitFor(telemetry_->close(signedIn(), made_));
  QCoreApplication::processEvents();
  // "live" first (the closing record), then the others; the hour is due now.
  std::vector<std::string> sent = sentEntries();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "closing");
  // Only the place of the closing record matters; the other two may come in either order.
  std::sort(sent.begin() + 1, sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"closing", "e", "h"}));
  // The closing presence names no route, and a disconnect event travels in the same record. Its
  // sequence number is 2^53 - 1, far above those of the engine's events here.
  EXPECT_EQ(
      Json::parse(adapter_->seen[0].body.toStdString()).dump(),
      Json({{"engine", "run-1"},
            {"receipt", "receipt-1"},
            {"presence", {{"at", kAnchor + 2'000}, {"closed", true}}},
            {"events",
             Json::array({{{"seq", 9'007'199'254'740'991}, {"phase", "disconnected"}, {"at", kAnchor + 2'000}}})}})
          .dump());
  EXPECT_TRUE(entries().empty());

  // A closed journal takes nothing more, and closes once.
  observe(frame({{"lastRx", {{"proxy-1", kAnchor}}}}), true);
  // The second close finds the journal already closed and writes no second record.
  QCoro::waitFor(telemetry_->close(signedIn(), made_));
  EXPECT_TRUE(entries().empty());
  // Another engine run is another journal.
  observe(frame({}, 0, "run-2"), true);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(EngineTelemetryTest, CloseNeedsTheJournalsAccountAndReceipt) {
  observe(frame());
  const std::map<std::string, Json> before = entries();
  QCoro::waitFor(telemetry_->close(signedIn(8), made_));
  QCoro::waitFor(telemetry_->close(signedIn(), connection("receipt-2")));
  // Comparing the full entries, with their "queued" times, also shows that neither call rewrote
  // "live".
  EXPECT_EQ(entries(), before);
}

TEST_F(EngineTelemetryTest, APassTouchesOnlyTheSignedInAccountsEntries) {
  const std::string other = journalKey("receipt-9", "run-9", 8) + "/live";
  store()->set(other, Json({{"due", 0}, {"queued", clock_.clock_.nowMs()}, {"body", {{"engine", "x"}}}}).dump());
  // The first flush, for account 7, must leave this answer unused; the flush for account 8 then
  // takes it.
  adapter_->answers = {{204, ""}};
  flush();
  EXPECT_TRUE(adapter_->seen.empty());
  EXPECT_EQ(entries().count(other), 1u);
  flush(signedIn(8, "access-8"));
  ASSERT_EQ(adapter_->seen.size(), 1u);
  // The entry goes out with the token of its own account, never with that of the account signed in
  // before.
  EXPECT_EQ(adapter_->seen[0].header("Authorization"), "Bearer access-8");
  EXPECT_TRUE(entries().empty());
}

TEST_F(EngineTelemetryTest, EntriesThatCannotBeReadOrAreOldGoAndTheRestIsSent) {
  std::shared_ptr<Preferences> preferences = store();
  const std::string key = journalKey("receipt-1", "run-1");
  const std::int64_t now = clock_.clock_.nowMs();
  const auto entry = [&](std::int64_t due, std::int64_t queued) {
    return Json({{"due", due}, {"queued", queued}, {"body", {{"engine", "run-1"}}}}).dump();
  };
  // Five entries have to go unsent: a text that is no JSON, a number, one without "queued", one
  // whose body is no object and one that is exactly 14 days old. "e5" is 1 ms younger and is still
  // sent, and "h1" is neither sent nor removed because it is due 1 ms from now.
  preferences->set(key + "/live", "not json");
  preferences->set(key + "/e1", 5);
  preferences->set(key + "/e2", Json({{"due", 0}, {"body", Json::object()}}).dump());
  preferences->set(key + "/e3", Json({{"due", 0}, {"queued", now}, {"body", "text"}}).dump());
  preferences->set(key + "/e4", entry(0, now - 1'209'600'000));  // 14 days old
  preferences->set(key + "/e5", entry(0, now - 1'209'599'999));
  preferences->set(key + "/h1", entry(now + 1, now));  // not due yet
  adapter_->answers = {{204, ""}};
  flush();
  // The only post is "e5", which also takes the only scripted 204.
  ASSERT_EQ(adapter_->seen.size(), 1u);
  EXPECT_EQ(entries(), (std::map<std::string, Json>{{key + "/h1", Json::parse(entry(now + 1, now))}}));
  // Zero means that no wait is set, so the next flush may start at once.
  EXPECT_EQ(telemetry_->nextFlushAt(), 0);  // a pass that reached the end
}

TEST_F(EngineTelemetryTest, AFailingStoreWriteEndsOnlyItsStep) {
  observe(frame());  // the store exists
  // The folder gives way to a plain file: every write fails now.
  QDir(folder()).removeRecursively();
  QFile blocker(folder());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const Json events = Json::array({{{"phase", "tunnel_started"}, {"at", kAnchor}, {"seq", 1}}});
  observe(frame({{"routeEvents", events}}), true);  // completes all the same
  ASSERT_TRUE(QFile::remove(folder()));
  ASSERT_TRUE(QDir().mkpath(folder()));
  // The next step runs, and the events that were not written are still new.
  observe(frame({{"routeEvents", events}}), true);
  // The mark for seen events moves on only with a successful write. Had the failed step moved it
  // to 1, this frame would count as a repeat and the event would be lost.
  EXPECT_EQ(body("e1")["events"].size(), 1u);
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace kalo::app
