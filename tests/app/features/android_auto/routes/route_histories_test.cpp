// What route containers report back, in virtual time over a scripted API
// client: outcomes, failure records, the attempt history, their flush and
// the cellular probe budget.
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "common/crypto/sha256.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex;
using testing::kAccount;
using testing::kDay;
using testing::routeOf;
using testing::signedIn;
using testing::snapshotBody;

// Failure records add the whole seconds since their connection was made to this base, so a failure
// 2.5 s in reads 1'699'999'992.
constexpr std::int64_t kIssuedAt = 1'699'999'990;  // seconds, 10 s before the clock's start

// The three defaults are the numbers the storage keys are built from: account 7, device 31 and
// generation 2 give the prefix brio_attempt_7_31_2_. Changing one here breaks the literal keys in
// the tests below.
AuthAuthenticated withDevice(std::int64_t account = kAccount, std::int64_t device = 31, std::int64_t generation = 2) {
  return signedIn(account, testing::deviceToken(account, device, generation));
}

// Tests share the fixture's model, scripted adapter, clock and storage directory. The usual order
// is bind, then script the answers, then act on the model, then compare the requests in
// adapter_->seen and the keys left in the store. Time moves just when a test advances clock_, so
// gates and ages can be checked to the millisecond.
class RouteHistoriesTest : public testing::RoutesFixture {
 protected:
  // Binds the model to wifi with a snapshot that asks for attempt history
  // and supports probe countries unless told otherwise.
  void bind(const std::string& snapshotExtra = R"("attemptHistory":true,"probeCountrySupported":true)",
            const QString& transport = "wifi") {
    QualityLink link = testing::wifi();
    link.transport = transport;
    model_->setFlushes({}, {});  // each test flushes by hand
    // The link and the account come before the snapshot, because the snapshot is fetched for the
    // account the model is bound to.
    setNetwork(*model_, link, withDevice());
    adapter_->answers = {{200, snapshotBody(Json::array({routeOf('1')}), snapshotExtra)}};
    // A true result would be an error. ASSERT leaves just this helper, so the test body still runs
    // on after a failed bind.
    ASSERT_FALSE(QCoro::waitFor(model_->getSnapshot(withDevice())));
    // Drops the snapshot request, so seen[0] is the first request the test itself causes.
    adapter_->seen.clear();
  }
  // Call it after bind, since it takes the model's current network generation, and before
  // advancing the clock if the connection is to have an age. Passing nullopt for the receipt or
  // the issue time makes a connection that cannot yield a failure record.
  ContainerConnection connection(std::optional<std::string> receipt = "receipt-1",
                                 std::optional<std::int64_t> issuedAt = kIssuedAt) {
    // The last field is the monotonic time of making. The age added to issuedAt is counted from
    // here and not from the start of the clock.
    return ContainerConnection{AutoProfile({}), "ticket-1", "box-1",  model_->networkGeneration(), {},
                               std::nullopt,    receipt,    issuedAt, clock_.clock_.monotonicMs()};
  }
  // Blocks until the task ends. Flushes that the call started detached may still be running then,
  // which is why tests call settle before they look at requests.
  bool confirm(ConfirmReport report, ContainerConnection made) {
    return QCoro::waitFor(model_->confirm(withDevice(), std::move(made), std::move(report)));
  }
  // Opens the same directory the model writes to. Tests both seed records through it and read the
  // model's writes back, including its write counter.
  std::shared_ptr<Preferences> store() { return Preferences::open(dir_.path()); }
  // Keeps the order in which the store lists its keys. Tests compare whole vectors and take back()
  // as the newest record, so they depend on that order being by key text.
  std::vector<std::string> keysWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& key : store()->keys()) {
      if (key.starts_with(prefix)) out.push_back(key);
    }
    return out;
  }
  std::vector<std::string> sentPaths() {
    std::vector<std::string> out;
    for (const ApiRequest& request : adapter_->seen) out.push_back(request.url.path().toStdString());
    return out;
  }
  // at() throws when fewer requests went out, so a missing request fails the test instead of
  // reading past the end.
  Json sentBody(std::size_t i) { return Json::parse(adapter_->seen.at(i).body.toStdString()); }
  // Waits for the flush and then handles events it left queued, so stored keys can be checked
  // straight after.
  void flush() {
    QCoro::waitFor(model_->flushFailures(withDevice()));
    QCoreApplication::processEvents();
  }
  // Lets the detached flushes that note and saveFailure start run out.
  void settle() { QCoreApplication::processEvents(); }
};

// A latency outside the range is left out of the body, not clamped: 0 and 120001 vanish while
// 120000 is sent. The outcome word follows from the last two report fields: a failed route gives
// route_failure, a probe result gives probe_success or probe_failure, and neither gives success.
TEST_F(RouteHistoriesTest, ConfirmSendsTheOutcomeWithWhatTheReportAllows) {
  bind();
  // The reports are filled by position: route id, latency in ms, bps, probe country, probe result,
  // failed route. Inserting a field in ConfirmReport would shift these values.
  const struct {
    const char* what;
    ConfirmReport report;
    Json expected;
  } cases[] = {
      {"success with a latency of 0 ms",
       {hex('1'), 0, 2'000'000},
       Json{{"ticket", "ticket-1"}, {"routeId", hex('1')}, {"outcome", "success"}, {"bps", 2'000'000}}},
      {"latency 120000 ms",
       {hex('1'), 120'000},
       Json{{"ticket", "ticket-1"}, {"routeId", hex('1')}, {"outcome", "success"}, {"latencyMs", 120'000}}},
      {"latency 120001 ms",
       {hex('1'), 120'001},
       Json{{"ticket", "ticket-1"}, {"routeId", hex('1')}, {"outcome", "success"}}},
      {"a failed route",
       {hex('1'), 80, std::nullopt, std::nullopt, std::nullopt, true},
       Json{{"ticket", "ticket-1"}, {"routeId", hex('1')}, {"outcome", "route_failure"}, {"latencyMs", 80}}},
      {"a passed probe with its country",
       {hex('1'), 80, std::nullopt, "NL", true},
       Json{{"ticket", "ticket-1"},
            {"routeId", hex('1')},
            {"outcome", "probe_success"},
            {"latencyMs", 80},
            {"probeCountry", "NL"}}},
      {"a failed probe keeps no country",
       {hex('1'), std::nullopt, std::nullopt, "NL", false},
       Json{{"ticket", "ticket-1"}, {"routeId", hex('1')}, {"outcome", "probe_failure"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    adapter_->seen.clear();
    adapter_->answers = {{204, ""}};
    // Without attemptIssuedAt a failed probe cannot become a failure record.
    EXPECT_TRUE(confirm(c.report, connection("receipt-1", std::nullopt)));
    // Fatal, because the checks below read request 0.
    ASSERT_EQ(sentPaths(), std::vector<std::string>{"/v1/subscription/auto/container/outcome"});
    EXPECT_EQ(sentBody(0), c.expected);
    EXPECT_EQ(sentBody(0).dump(), c.expected.dump());  // in this order
    EXPECT_EQ(adapter_->seen[0].header("Authorization"), "Bearer " + withDevice().accessToken().toStdString());
  }
  // The failed route and the failed probe above left no record either, since their connections had
  // no issue time.
  EXPECT_TRUE(keysWith("brio_failure_").empty());

  // Only 204 is taken; any other answer or a failure is false.
  for (const testing::ScriptedAdapter::Answer& answer :
       {testing::ScriptedAdapter::Answer{200, "{}"}, testing::ScriptedAdapter::Answer{500, ""},
        testing::ScriptedAdapter::Answer{0, "", {}, http::Error{http::Error::Kind::Transport, "refused"}}}) {
    // This connection does have a receipt and an issue time, but a plain success still goes out as
    // an outcome, so the result depends on the answer alone.
    adapter_->answers = {answer};
    EXPECT_FALSE(confirm({hex('1')}, connection()));
  }
}

// The report is the one that sent "NL" in the test above. Just the snapshot's flag differs, so the
// flag is what drops the country.
TEST_F(RouteHistoriesTest, ProbeCountryNeedsTheSnapshotsSupport) {
  bind(R"("attemptHistory":true)");
  adapter_->answers = {{204, ""}};
  EXPECT_TRUE(confirm({hex('1'), 80, std::nullopt, "NL", true}, connection()));
  EXPECT_FALSE(sentBody(0).contains("probeCountry"));
}

TEST_F(RouteHistoriesTest, AFailedProbeOrHealthCheckWithAReceiptBecomesAFailureRecord) {
  bind();
  adapter_->answers = {{204, ""}, {204, ""}};  // the flush the record starts
  // Gives the connection a start other than zero. If the age were counted from the clock's start,
  // it would come to 6.2 s and measuredAt would be 4 s too late.
  clock_.clock_.advance(3'700ms);
  ContainerConnection made = connection();
  clock_.clock_.advance(2'500ms);  // 2 whole seconds of age
  // The connection is passed by copy, so both reports share one receipt and one start. They differ
  // in phase: a failed probe is stored as "probe", a failed route as "health".
  EXPECT_TRUE(confirm({hex('1'), 80, std::nullopt, std::nullopt, false}, made));
  EXPECT_TRUE(confirm({hex('1'), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}, made));
  // confirm returns once the record is stored. The upload runs detached and needs the event loop
  // to turn.
  settle();
  // No outcome went out: the records went to the failure history, one by one.
  ASSERT_EQ(sentPaths(), (std::vector<std::string>{"/v1/subscription/auto/container/failure-history"}));
  // 2'500 ms of age is cut to 2 s, giving 1'699'999'992.
  EXPECT_EQ(sentBody(0).dump(),
            Json({{"receipt", "receipt-1"}, {"phase", "probe"}, {"routeId", hex('1')}, {"measuredAt", kIssuedAt + 2}})
                .dump());
  // The flush that the second record started waits for its 30 s gate.
  const std::vector<std::string> left = keysWith("brio_failure_7_");
  ASSERT_EQ(left.size(), 1u);
  // The key ends in a hash of receipt, phase and route. The same failure therefore lands on the
  // same key, while another phase of the same attempt gets its own.
  EXPECT_EQ(left[0], "brio_failure_7_" + crypto::sha256Hex("receipt-1|health|" + hex('1')));
  // Exactly 30 s after the first flush the gate is open again, so the remaining record can go.
  clock_.clock_.advance(30s);
  flush();
  EXPECT_TRUE(keysWith("brio_failure_7_").empty());
  EXPECT_EQ(sentBody(1)["phase"], "health");
}

// The second save must leave the stored text alone. The first one was made at age 0 and holds
// kIssuedAt; a rewrite 2.5 s later would hold kIssuedAt + 2.
TEST_F(RouteHistoriesTest, SavingOneFailureTwiceKeepsOneRecord) {
  bind();
  model_->setFlushes({}, {});
  adapter_->answers = {{500, ""}};  // the flush keeps it
  ContainerConnection made = connection();
  EXPECT_TRUE(QCoro::waitFor(model_->saveFailure(withDevice(), made, "startup", std::nullopt)));
  settle();
  clock_.clock_.advance(2'500ms);  // a rewrite would show a later measuredAt
  EXPECT_TRUE(QCoro::waitFor(model_->saveFailure(withDevice(), made, "startup", std::nullopt)));
  settle();
  const std::vector<std::string> keys = keysWith("brio_failure_");
  ASSERT_EQ(keys.size(), 1u);
  // With no route the last part of the hashed text is empty but its separator stays. Dropping the
  // bar would give the record another key.
  EXPECT_EQ(keys[0], "brio_failure_7_" + crypto::sha256Hex("receipt-1|startup|"));
  EXPECT_EQ(*store()->getString(keys[0]),
            Json({{"receipt", "receipt-1"}, {"phase", "startup"}, {"measuredAt", kIssuedAt}}).dump());
  // Without a receipt or attemptIssuedAt there is nothing to keep.
  EXPECT_FALSE(QCoro::waitFor(model_->saveFailure(withDevice(), connection(std::nullopt), "startup", std::nullopt)));
  EXPECT_FALSE(
      QCoro::waitFor(model_->saveFailure(withDevice(), connection("r", std::nullopt), "startup", std::nullopt)));
}

// Pruning happens inside note and goes by the time in the key, within the prefix of one account,
// device and generation. Two limits apply: a record older than seven days goes, and beyond 128 the
// oldest goes.
TEST_F(RouteHistoriesTest, NoteKeepsTheNewest128RecordsOfTheLastSevenDays) {
  bind();
  const std::string prefix = "brio_attempt_7_31_2_";
  std::shared_ptr<Preferences> preferences = store();
  const std::int64_t now = clock_.clock_.nowMs();
  // One record eight days old, one of another device, one of another
  // generation; the others recent.
  preferences->set(prefix + std::to_string(now - 8 * kDay) + "_old", "{}");
  preferences->set(prefix + std::to_string(now - 7 * kDay) + "_week", "{}");  // not older than 7 days
  // As old as the record that is removed, but under another device and another generation, so
  // noting for 31 and 2 must not touch them.
  preferences->set("brio_attempt_7_32_2_" + std::to_string(now - 8 * kDay) + "_x", "{}");
  preferences->set("brio_attempt_7_31_3_" + std::to_string(now - 8 * kDay) + "_x", "{}");
  // Refused uploads keep their records. A 204 to a flush started by note would empty the history
  // that is being counted.
  adapter_->answers.assign(200, {500, ""});
  QCoro::waitFor(model_->note(withDevice(), "attempt-1", "begin", {"e-1"}));
  settle();
  std::vector<std::string> keys = keysWith(prefix);
  // Times with the same number of digits sort as text in time order, so the week-old record comes
  // first.
  ASSERT_EQ(keys, (std::vector<std::string>{prefix + std::to_string(now - 7 * kDay) + "_week",
                                            prefix + std::to_string(now) + "_e-1"}));
  // Leaves e-1 as the single record, so the loop below can count up to exactly 128.
  preferences->remove(keys[0]);
  keys.erase(keys.begin());
  EXPECT_EQ(keysWith("brio_attempt_7_32_2_").size(), 1u);
  EXPECT_EQ(keysWith("brio_attempt_7_31_3_").size(), 1u);
  // The key carries milliseconds, while measuredAt in the body carries whole seconds. With no
  // route or reason given, those fields are absent, not null.
  EXPECT_EQ(*preferences->getString(keys[0]), Json({{"eventId", "e-1"},
                                                    {"attempt", "attempt-1"},
                                                    {"measuredAt", now / 1000},
                                                    {"stage", "begin"},
                                                    {"transport", "wifi"},
                                                    {"networkKey", *model_->networkKey()}})
                                                  .dump());

  // 127 more notes, i from 2 through 128, fill the history to its limit without pushing anything
  // out.
  for (int i = 2; i <= 128; ++i) {
    clock_.clock_.advance(1ms);
    QCoro::waitFor(model_->note(withDevice(), "attempt-1", "profile_requested"));
  }
  EXPECT_EQ(keysWith(prefix).size(), 128u);
  clock_.clock_.advance(1ms);
  // The 129th record. The braces hold event id, measuredAt, reason and route, in that order.
  QCoro::waitFor(
      model_->note(withDevice(), "attempt-1", "failed", {"e-129", 1'234, std::string("engine_timeout"), hex('1')}));
  keys = keysWith(prefix);
  EXPECT_EQ(keys.size(), 128u);
  // e-1 has the earliest time in its key, so it is the one that made room.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), prefix + std::to_string(now) + "_e-1"), 0);
  // The given 1'234 replaces the clock in the body alone. The key still uses the time of writing:
  // otherwise this record would sort first and not be keys.back().
  EXPECT_EQ(Json::parse(*preferences->getString(keys.back())), Json({{"eventId", "e-129"},
                                                                     {"attempt", "attempt-1"},
                                                                     {"measuredAt", 1'234},
                                                                     {"routeId", hex('1')},
                                                                     {"stage", "failed"},
                                                                     {"transport", "wifi"},
                                                                     {"networkKey", *model_->networkKey()},
                                                                     {"reason", "engine_timeout"}}));
}

// A new record is written one millisecond after the newest stored one when that is not yet in the
// past. A far-off stored time would drag later records along with it, so beyond one day ahead it
// counts as 0, which is also old enough to be pruned.
TEST_F(RouteHistoriesTest, AStoredTimeMoreThanADayAheadReadsAsZero) {
  bind();
  const std::string prefix = "brio_attempt_7_31_2_";
  // The clock stands still through all cases, so this value holds for each of them.
  const std::int64_t now = clock_.clock_.nowMs();
  const struct {
    const char* what;
    std::string time;
    std::int64_t written;  // of the next record
    bool kept;
  } cases[] = {
      {"a day ahead", std::to_string(now + kDay), now + kDay + 1, true},
      {"a day and 1 ms ahead", std::to_string(now + kDay + 1), now, false},
      {"the largest time", std::to_string(std::numeric_limits<std::int64_t>::max()), now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, as its records would otherwise set the next time.
    for (const std::string& key : keysWith(prefix)) store()->remove(key);
    const std::string stored = prefix + c.time + "_stored";
    ASSERT_TRUE(store()->set(stored, "{}"));
    QCoro::waitFor(model_->note(withDevice(), "attempt-1", "begin", {"e-next"}));
    settle();
    const std::vector<std::string> keys = keysWith(prefix);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), stored), c.kept ? 1 : 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), prefix + std::to_string(c.written) + "_e-next"), 1);

    // Beside a record of this millisecond: what reads as 0 goes, and the
    // next record still comes after that one.
    for (const std::string& key : keysWith(prefix)) store()->remove(key);
    const std::string recent = prefix + std::to_string(now) + "_recent";
    ASSERT_TRUE(store()->set(stored, "{}"));
    ASSERT_TRUE(store()->set(recent, "{}"));
    QCoro::waitFor(model_->note(withDevice(), "attempt-1", "begin", {"e-after"}));
    settle();
    const std::vector<std::string> beside = keysWith(prefix);
    EXPECT_EQ(std::count(beside.begin(), beside.end(), stored), c.kept ? 1 : 0);
    EXPECT_EQ(std::count(beside.begin(), beside.end(), recent), 1);
    // The next time is one past the newest time that is believed: the stored record's if it was
    // kept, otherwise that of the record at now.
    const std::int64_t after = c.kept ? now + kDay + 1 : now + 1;
    EXPECT_EQ(std::count(beside.begin(), beside.end(), prefix + std::to_string(after) + "_e-after"), 1);
  }
}

// The key needs a device and a generation from the token, and an empty attempt has nothing to be
// filed under, so both calls store nothing at all.
TEST_F(RouteHistoriesTest, NoteNeedsTheTokensDeviceAndAnAttempt) {
  bind();
  QCoro::waitFor(model_->note(signedIn(), "attempt-1", "begin"));  // no device in the token
  QCoro::waitFor(model_->note(withDevice(), "", "begin"));
  EXPECT_TRUE(keysWith("brio_attempt_").empty());
  // Another account than the model's: its own prefix, no transport, no network.
  QCoro::waitFor(model_->note(withDevice(8), "attempt-1", "begin", {"e-8"}));
  const std::vector<std::string> keys = keysWith("brio_attempt_8_31_2_");
  ASSERT_EQ(keys.size(), 1u);
  const Json record = Json::parse(*store()->getString(keys[0]));
  // The model's link belongs to account 7. A record for account 8 must not claim it, so the
  // transport is written as unknown and the network key is left out.
  EXPECT_EQ(record["transport"], "unknown");
  EXPECT_FALSE(record.contains("networkKey"));
}

// The clock does not move between the four notes, so each takes the time after the one before:
// now, now + 1, now + 2, now + 3. With equal times the event ids would decide, and
// z-engine_started would sort ahead of z-profile_requested.
TEST_F(RouteHistoriesTest, StagesNotedInOneMillisecondKeepTheirOrder) {
  bind();
  // One answer is enough: the first note's flush uses it, and the later ones are held by the 30 s
  // gate.
  adapter_->answers = {{500, ""}};
  // Event ids that sort against the order of writing.
  for (const char* stage : {"begin", "profile_requested", "profile_cached", "engine_started"}) {
    QCoro::waitFor(model_->note(withDevice(), "attempt-1", stage, {std::string("z-") + stage}));
  }
  clock_.clock_.advance(30s);
  adapter_->seen.clear();
  adapter_->answers = {{204, ""}};
  flush();
  ASSERT_EQ(adapter_->seen.size(), 1u);
  const Json batch = sentBody(0);
  std::vector<std::string> stages;
  for (const Json& event : batch["events"]) stages.push_back(event["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"begin", "profile_requested", "profile_cached", "engine_started"}));
}

// One flush takes the oldest 16 attempts in a single post, then posts failures in key order until
// one is refused for a reason that does not condemn the record.
TEST_F(RouteHistoriesTest, AFlushSendsSixteenAttemptsThenTheFailuresOneByOne) {
  bind();
  model_->setFlushes({}, {});
  std::shared_ptr<Preferences> preferences = store();
  const std::string prefix = "brio_attempt_7_31_2_";
  const std::int64_t now = clock_.clock_.nowMs();
  // Seventeen records at now - 100 through now - 84, one more than a batch holds.
  for (int i = 0; i < 17; ++i) {
    preferences->set(prefix + std::to_string(now - 100 + i) + "_e" + std::to_string(i),
                     Json({{"eventId", "e" + std::to_string(i)}}).dump());
  }
  // Both unusable records are older than e0, so they take two of the 16 places and leave 14 for e0
  // through e13.
  preferences->set(prefix + std::to_string(now - 200) + "_damaged", "not json");
  preferences->set(prefix + std::to_string(now - 150) + "_list", "[1]");
  const auto failure = [&](const std::string& name) {
    preferences->set("brio_failure_7_" + name, Json({{"receipt", name}}).dump());
  };
  for (const char* name : {"a", "b", "c", "d", "e"}) failure(name);
  preferences->set("brio_failure_8_other", "{}");
  // The oldest attempt of all, but under device 32, so it must not get into the batch of device
  // 31.
  preferences->set("brio_attempt_7_32_2_" + std::to_string(now - 300) + "_device", Json({{"eventId", "x"}}).dump());
  // In order: the attempt batch, then failures a, b, c and d. The refusal of d ends the flush, so
  // e has no answer here.
  adapter_->answers = {
      {204, ""},
      {204, ""},
      {403, R"({"detail":"failure_receipt_invalid"})"},
      {422, R"({"detail":"invalid_failure"})"},
      {403, R"({"detail":"other"})"},
  };
  const std::uint64_t writes = preferences->writes();
  flush();
  ASSERT_EQ(adapter_->seen.size(), 5u);
  // The delivered attempts and failures go in one write.
  EXPECT_EQ(preferences->writes(), writes + 1);
  const Json attempts = sentBody(0);
  EXPECT_EQ(adapter_->seen[0].url.path(), "/v1/subscription/auto/container/attempt-history");
  EXPECT_EQ(attempts["device"], 31);
  EXPECT_EQ(attempts["generation"], 2);
  // The records that are no objects are left out of their batch and go
  // with it.
  ASSERT_EQ(attempts["events"].size(), 14u);
  EXPECT_EQ(attempts["events"][0]["eventId"], "e0");
  EXPECT_EQ(attempts["events"][13]["eventId"], "e13");
  // 19 records less the 16 taken leaves e14, e15 and e16.
  EXPECT_EQ(keysWith(prefix).size(), 3u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(adapter_->seen[i].url.path(), "/v1/subscription/auto/container/failure-history");
    // The stored text is posted as it is, and i = 1 through 4 stands for a through d.
    EXPECT_EQ(adapter_->seen[i].body.toStdString(), Json({{"receipt", std::string(1, char('a' + i - 1))}}).dump());
  }
  // 204 and the two invalid details removed; a refusal of another kind
  // keeps its record and ends the flush.
  EXPECT_EQ(keysWith("brio_failure_7_"), (std::vector<std::string>{"brio_failure_7_d", "brio_failure_7_e"}));
  EXPECT_EQ(keysWith("brio_failure_8_").size(), 1u);
  EXPECT_EQ(keysWith("brio_attempt_7_32_2_").size(), 1u);  // another device's records stay

  // The next flush waits 30 s.
  adapter_->seen.clear();
  flush();
  EXPECT_TRUE(adapter_->seen.empty());
  clock_.clock_.advance(30s);
  // The 204 takes the last three attempts. The 500 on d ends the flush before e, so two requests
  // go out and both failures stay.
  adapter_->answers = {{204, ""}, {500, ""}};
  flush();
  EXPECT_EQ(sentPaths(), (std::vector<std::string>{"/v1/subscription/auto/container/attempt-history",
                                                   "/v1/subscription/auto/container/failure-history"}));
  EXPECT_TRUE(keysWith(prefix).empty());
  EXPECT_EQ(keysWith("brio_failure_7_").size(), 2u);
}

// Unreadable records count towards the eight. Keys 0 through 7 are taken, 0 and 1 are dropped
// unsent, 2 through 7 are posted, and 8 and 9 wait for a later flush.
TEST_F(RouteHistoriesTest, AFlushSendsAtMostEightFailuresAndDropsOnesThatCannotBeRead) {
  bind();
  std::shared_ptr<Preferences> preferences = store();
  preferences->set("brio_failure_7_0", "[1]");
  preferences->set("brio_failure_7_1", "not json");
  for (int i = 2; i < 10; ++i) preferences->set("brio_failure_7_" + std::to_string(i), Json({{"n", i}}).dump());
  // More answers than needed, so a flush that took too many would show in the count of requests.
  adapter_->answers.assign(10, {204, ""});
  flush();
  // The two that are no objects went without a post; six of the eight
  // taken were sent.
  EXPECT_EQ(adapter_->seen.size(), 6u);
  EXPECT_EQ(keysWith("brio_failure_7_"), (std::vector<std::string>{"brio_failure_7_8", "brio_failure_7_9"}));
}

TEST_F(RouteHistoriesTest, AFailureRecordThatIsNoTextIsRemovedWithoutAPost) {
  bind();
  model_->setFlushes({}, {});
  std::shared_ptr<Preferences> preferences = store();
  // Eight values of other kinds ahead of a record: kept, they would fill
  // every batch and hold it back for good.
  const Preferences::Value values[] = {5, -1, 1.5, true, false, nullptr, Json::array({"x"}), Json({{"receipt", "r"}})};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    preferences->set("brio_failure_7_" + std::to_string(i), values[i]);
  }
  // Letters sort after digits, so this record comes ninth and misses the first batch.
  preferences->set("brio_failure_7_text", Json({{"receipt", "t"}}).dump());
  adapter_->answers = {{204, ""}};
  flush();
  EXPECT_TRUE(adapter_->seen.empty());
  EXPECT_EQ(keysWith("brio_failure_7_"), std::vector<std::string>{"brio_failure_7_text"});
  // The next flush comes after the gate, and with the eight others gone it reaches the record.
  clock_.clock_.advance(30s);
  flush();
  EXPECT_EQ(sentPaths(), std::vector<std::string>{"/v1/subscription/auto/container/failure-history"});
  EXPECT_TRUE(keysWith("brio_failure_7_").empty());
}

// The snapshot decides whether attempts may be uploaded. Without its flag they stay in the store
// unsent, and the failures go all the same.
TEST_F(RouteHistoriesTest, WithoutAttemptHistoryOnlyFailuresAreSent) {
  bind(R"("probeCountrySupported":true)");
  model_->setFlushes({}, {});
  store()->set("brio_attempt_7_31_2_1_e", "{}");
  store()->set("brio_failure_7_a", "{}");
  adapter_->answers = {{204, ""}};
  flush();
  EXPECT_EQ(sentPaths(), std::vector<std::string>{"/v1/subscription/auto/container/failure-history"});
  EXPECT_EQ(keysWith("brio_attempt_").size(), 1u);
}

TEST_F(RouteHistoriesTest, A429MovesTheNextFlushOut) {
  bind();
  model_->setFlushes({}, {});
  store()->set("brio_attempt_7_31_2_1_e", "{}");
  // The attempt upload is told to wait 120 s. The 500 keeps the failure record for the next round.
  adapter_->answers = {{429, "", {{"Retry-After", "120"}}}, {500, ""}};
  store()->set("brio_failure_7_a", "{}");
  flush();
  EXPECT_EQ(adapter_->seen.size(), 2u);  // the failures still go after a refused attempt upload
  const struct {
    std::int64_t after;
    bool sends;
  } attempts[] = {{119'999, false}, {1, true}};
  // The steps add up: 119'999 ms is still too early, and 1 ms more makes 120 s. The flush at that
  // point delivers the attempt and gets a date as Retry-After for the failure.
  for (const auto& step : attempts) {
    adapter_->seen.clear();
    clock_.clock_.advance(std::chrono::milliseconds(step.after));
    adapter_->answers = {{204, ""}, {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}};
    flush();
    EXPECT_EQ(!adapter_->seen.empty(), step.sends);
  }
  // A date on the failure upload counts as 60 s.
  EXPECT_TRUE(keysWith("brio_attempt_").empty());
  const struct {
    std::int64_t after;
    bool sends;
  } failures[] = {{59'999, false}, {1, true}};
  // Again a sum, 59'999 + 1 ms, counted from the refused failure upload.
  for (const auto& step : failures) {
    adapter_->seen.clear();
    clock_.clock_.advance(std::chrono::milliseconds(step.after));
    adapter_->answers = {{204, ""}};
    flush();
    EXPECT_EQ(!adapter_->seen.empty(), step.sends);
  }
  EXPECT_TRUE(keysWith("brio_failure_").empty());
}

// Small and large waits are pulled to the nearest limit: 5 becomes 30, and 100000 becomes 86'400.
// A number too large for 64 bits still counts as large, while text that is no number gives 60.
TEST_F(RouteHistoriesTest, AFailureUploadsRetryAfterIsClampedTo30sThrough24h) {
  bind();
  const struct {
    const char* header;
    std::int64_t seconds;
  } cases[] = {{"5", 30}, {"100", 100}, {"100000", 86'400}, {"99999999999999999999", 86'400}, {"soon", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    clock_.clock_.advance(30s);  // past the gate of the last flush
    // The delivery at the end of the case before removed this key, so it is stored anew.
    store()->set("brio_failure_7_a", "{}");
    adapter_->seen.clear();
    adapter_->answers = {{429, "", {{"Retry-After", c.header}}}};
    flush();
    ASSERT_EQ(adapter_->seen.size(), 1u);
    // One millisecond short of the wait, where nothing may be sent yet. The next millisecond opens
    // it.
    clock_.clock_.advance(std::chrono::seconds(c.seconds) - 1ms);
    adapter_->seen.clear();
    flush();
    EXPECT_TRUE(adapter_->seen.empty());
    clock_.clock_.advance(1ms);
    adapter_->answers = {{204, ""}};
    flush();
    EXPECT_EQ(adapter_->seen.size(), 1u);
  }
}

// The clock never moves here. The second flush is held by the gate, and the third goes through
// just because the link's id changed, even though the transport is still wifi.
TEST_F(RouteHistoriesTest, ANewLinkOpensTheGate) {
  bind();
  model_->setFlushes({}, {});
  store()->set("brio_failure_7_a", "{}");
  // The 500 keeps the record, so there is still something to send on the new link.
  adapter_->answers = {{500, ""}, {204, ""}};
  flush();
  flush();
  EXPECT_EQ(adapter_->seen.size(), 1u);
  setNetwork(*model_, testing::wifi("link-2"), withDevice());
  flush();
  EXPECT_EQ(adapter_->seen.size(), 2u);
  EXPECT_TRUE(keysWith("brio_failure_").empty());
}

TEST_F(RouteHistoriesTest, ConcurrentFlushesShareOne) {
  bind();
  model_->setFlushes({}, {});
  store()->set("brio_failure_7_a", "{}");
  // The last field holds this answer back until release(), which keeps the first flush under way
  // while the second starts.
  adapter_->answers = {{204, "", {}, std::nullopt, true}};
  int ended = 0;
  for (int i = 0; i < 2; ++i) {
    runDetached("flush", [&]() -> QCoro::Task<> {
      co_await model_->flushFailures(withDevice());
      ++ended;
    });
  }
  // Both callers are still waiting: the second joined the running flush instead of returning at
  // once.
  EXPECT_EQ(ended, 0);
  adapter_->release();
  // The tasks hold references to locals of this test, so it waits for both of them to end.
  ASSERT_TRUE(testing::runUntil([&] { return ended == 2; }, 2000));
  EXPECT_EQ(adapter_->seen.size(), 1u);
}

// The budget is a sliding window of 24 h, not a calendar day, and is kept in the store per
// account.
TEST_F(RouteHistoriesTest, CellularProbesAreEightADay) {
  bind("", "cellular");
  const std::int64_t generation = model_->networkGeneration();
  // A negative generation stands for the current one, so calls that do not test staleness can
  // leave it out.
  const auto reserve = [&](bool allowed = true, std::int64_t at = -1) {
    return QCoro::waitFor(model_->reserveCellularProbe(at < 0 ? generation : at, allowed, withDevice()));
  };
  // Refused in turn for a missing permission, a generation that is not current and an account that
  // is not the model's. None of them uses up the budget, as eight reservations still succeed
  // below.
  EXPECT_FALSE(reserve(false));
  EXPECT_FALSE(reserve(true, generation + 1));
  EXPECT_FALSE(QCoro::waitFor(model_->reserveCellularProbe(generation, true, withDevice(8))));
  // Reservations fall at hours 0 through 7, and the clock ends at hour 8.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(reserve()) << i;
    clock_.clock_.advance(1h);
  }
  EXPECT_FALSE(reserve());     // the ninth within 24 h
  clock_.clock_.advance(16h);  // the first is now 24 h old
  // At exactly 24 h the first reservation no longer counts. That frees one place, and this call
  // fills it.
  EXPECT_TRUE(reserve());
  EXPECT_FALSE(reserve());
  const std::optional<Preferences::Value> times = store()->get("kalo_route_containers_probe_times_7");
  ASSERT_TRUE(times && times->is_array());
  // Hours 1 through 7 and 24: the expired time was dropped and the refused calls added none.
  EXPECT_EQ(times->size(), 8u);
  EXPECT_TRUE(times->at(0).is_string());
}

// The pause is stored under account and transport. It refuses a probe even when the budget is
// untouched, and it applies to wifi too, where there is no budget.
TEST_F(RouteHistoriesTest, EachTransportHasItsOwnProbePause) {
  bind("", "cellular");
  const std::int64_t pauseUntil = clock_.clock_.nowMs() + 60'000;
  store()->set("kalo_route_containers_probe_pause_7_cellular", pauseUntil);
  EXPECT_FALSE(QCoro::waitFor(model_->reserveCellularProbe(model_->networkGeneration(), true, withDevice())));

  QualityLink wifi = testing::wifi("link-2");
  // The cellular pause has not run out at this point, so success on wifi shows that it is not
  // consulted there. The generation is read afresh in the calls below because it belongs to the
  // link.
  setNetwork(*model_, wifi, withDevice());
  for (int i = 0; i < 10; ++i) {  // no budget on wifi
    EXPECT_TRUE(QCoro::waitFor(model_->reserveCellularProbe(model_->networkGeneration(), true, withDevice())));
  }
  store()->set("kalo_route_containers_probe_pause_7_wifi", pauseUntil);
  EXPECT_FALSE(QCoro::waitFor(model_->reserveCellularProbe(model_->networkGeneration(), true, withDevice())));
  // The clock now stands exactly at pauseUntil, which already counts as over.
  clock_.clock_.advance(60s);
  EXPECT_TRUE(QCoro::waitFor(model_->reserveCellularProbe(model_->networkGeneration(), true, withDevice())));
}

}  // namespace
}  // namespace kalo::app
