// Route probes and the manual route's health check, driven by the home's own
// poll and traffic tick in virtual time, over the real route containers.
#include "app/features/android_auto/home/auto_home_state.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/route_builders.h"

#include <gtest/gtest.h>

#include <functional>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex24;
using testing::HomeFixture;
using testing::homeSession;
using testing::route;
using Answer = testing::PathAdapter::Answer;

// Tests script the service's answers and the probe process's rows, advance virtual time, then read
// back the requests sent, the process calls and the running connection. A probe goes from a listed
// route through a probe connect, a run of the process and an outcome report, after which a new
// snapshot may lead to an automatic connect. The health check uses the same process but watches a
// manual connection's traffic. Connect answers of all modes share one queue, so they must be
// queued in the order the home will ask for them.
constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";
constexpr char kOutcomePath[] = "/v1/subscription/auto/container/outcome";
// The least a passing row must carry: the cases below show 32,768 bytes passing and 32,767
// failing.
constexpr int kPassBytes = 32'768;

// A snapshot of `routes` that asks for probes of `probes` (route id digits).
std::string snapshot(const std::vector<Json>& routes, const std::string& probes = "") {
  return testing::snapshot(routes, {.ttlSeconds = 900, .probes = probes});
}

// A connection whose tags stand for the routes given (tag, route id digit).
std::string connection(const testing::TagMap& tags, const std::string& ticket, bool receipt = false) {
  // Without a receipt the field stays empty, and the home must then get a new ticket before it can
  // report a failed route. With one, ticket "manual" gives "receipt-manual".
  return testing::connection(
      tags, {.ticket = ticket,
             .failureReceipt = receipt ? std::optional<std::string>("receipt-" + ticket) : std::nullopt,
             .attemptIssuedAt = testing::kAttemptIssuedAt});
}

// A row of the probe process.
Json row(const std::string& tag, Json ok, Json bytes, Json ms = nullptr) {
  // The values are Json rather than bool and integer so that a case can pass a wrong type, such as
  // "true" or 12.0. A null latency leaves the key out altogether.
  Json out{{"tag", tag}, {"ok", std::move(ok)}, {"bytes", std::move(bytes)}};
  if (!ms.is_null()) out["ms"] = std::move(ms);
  return out;
}

class HomeProbeBase : public HomeFixture {
 protected:
  void serveSnapshot(const std::string& body) { api_->answers[kSnapshotPath] = {200, body}; }
  void queueConnect(const std::string& body, int status = 200) { api_->queues[kConnectPath].push_back({status, body}); }
  // The snapshot `body` fetched into the home's model now.
  void takeSnapshot(AutoHomeState& home, const std::string& body) {
    // The body also stays as the standing answer, so later polls of the home read this snapshot
    // until a test serves another.
    serveSnapshot(body);
    (void)finish(home.containers()->getSnapshot(homeSession(), true));
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(home.containers()->snapshot());
  }
  std::vector<Json> sent(const char* path) {
    std::vector<Json> out;
    for (const std::string& body : api_->bodies[path]) out.push_back(Json::parse(body));
    return out;
  }
  // The route ids of the connects of `mode`, in order.
  std::vector<std::string> connects(const char* mode) {
    // A connect that names no route yields an empty string, so the size of the result still counts
    // every connect of the mode.
    std::vector<std::string> out;
    for (const Json& body : sent(kConnectPath)) {
      if (body["mode"] == mode) out.push_back(body.value("routeId", std::string()));
    }
    return out;
  }
  // Advances second by second until the next probe connect, at most 61 s;
  // how long that took.
  std::optional<std::chrono::seconds> nextProbe() {
    // Counting from the present total lets a test call this repeatedly and see only new probes.
    // Probes come a minute apart, so 61 seconds covers one full period with a second to spare.
    const std::size_t before = connects("probe").size();
    for (std::chrono::seconds waited{1}; waited <= 61s; ++waited) {
      advance(1s);
      if (connects("probe").size() > before) return waited;
    }
    return std::nullopt;
  }
};

class HomeProbe : public HomeProbeBase {
 protected:
  // Reports are accepted unless a test queues another status ahead of this standing answer.
  HomeProbe() { api_->answers[kOutcomePath] = {204, ""}; }
};

TEST_F(HomeProbe, AProbeTakesTheRouteAfterItsCursorAndTheHeadOnceTheCursorIsGone) {
  serveSnapshot(snapshot({route('1')}));
  AutoHomeState& home = shownHome();
  takeSnapshot(home, snapshot({route('1')}, "567"));
  // The single entry serves every run: zero bytes is a usable result, so each probe ends in a
  // report whose acceptance the next line controls.
  probes_->answers = {{row("p", true, 0)}};  // every probe fails
  // One status per report, in order. The fourth is accepted and clears the cursor; the seventh
  // report finds the queue empty and gets the standing 204.
  api_->queues[kOutcomePath] = {{500, ""}, {500, ""}, {500, ""}, {204, ""}, {500, ""}, {500, ""}};
  // Answers go out by position, not by the route asked for, so the digits must spell the whole
  // expected order: five probes from the list 567, then 8 and 6 from the list 867.
  for (char id : std::string("5675586")) queueConnect(connection({{"p", id}}, "probe"));

  // Refused reports keep the cursor: 5, 6, 7, then round to 5; the report
  // the service took sends the next probe to the head.
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 5; ++i) {
    const std::optional<std::chrono::seconds> waited = nextProbe();
    ASSERT_TRUE(waited) << "probe " << i;
    waits.push_back(*waited);
  }
  // The last entry tells the two rules apart: had the accepted fourth report kept the cursor on 5,
  // the fifth probe would have gone to 6.
  EXPECT_EQ(connects("probe"), (std::vector<std::string>{hex24('5'), hex24('6'), hex24('7'), hex24('5'), hex24('5')}));
  // The first at the next poll, then one a minute.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 60s, 60s, 60s, 60s}));

  // The cursor (5, its report refused) is no longer listed: the head, then
  // the route after it.
  takeSnapshot(home, snapshot({route('1')}, "867"));
  ASSERT_TRUE(nextProbe());
  // Route 5 is not in 867, so the head, 8, is taken. Its report is refused with the last queued
  // 500, which keeps the cursor on 8 and makes 6 the next route.
  EXPECT_EQ(connects("probe").back(), hex24('8'));
  ASSERT_TRUE(nextProbe());
  EXPECT_EQ(connects("probe").back(), hex24('6'));
}

TEST_F(HomeProbe, TheResultRowDecidesPassFailureLatencyOrNoReport) {
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::optional<std::string> outcome;  // none: nothing reported
    std::optional<std::int64_t> latency;
  };
  // A pass needs ok to be true and bytes to be an integer of at least kPassBytes; 32,768 as a
  // double is a failure. A row with another tag or a non-boolean ok is passed over, so with no
  // other row nothing is reported. A latency of the wrong type is dropped without changing the
  // outcome.
  const std::vector<Case> cases{
      {"all bytes", {row("p", true, kPassBytes, 12)}, "probe_success", 12},
      {"one byte short", {row("p", true, kPassBytes - 1, 12)}, "probe_failure", 12},
      {"not ok", {row("p", false, kPassBytes)}, "probe_failure", std::nullopt},
      {"bytes not an integer", {row("p", true, double(kPassBytes))}, "probe_failure", std::nullopt},
      {"ok not a boolean", {row("p", "true", kPassBytes, 12)}, std::nullopt, std::nullopt},
      {"latency not an integer", {row("p", true, kPassBytes, 12.0)}, "probe_success", std::nullopt},
      {"another tag", {row("q", true, kPassBytes, 12)}, std::nullopt, std::nullopt},
      {"the first row with a boolean ok",
       {row("q", false, 0), row("p", nullptr, 0), row("p", true, kPassBytes, 7), row("p", false, 0)},
       "probe_success",
       7},
  };
  serveSnapshot(snapshot({route('1')}));
  AutoHomeState& home = shownHome();
  takeSnapshot(home, snapshot({route('1')}, "5"));
  // One home serves all the cases. Route 5 is the whole probe list, so it is chosen wherever the
  // cursor stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->bodies[kOutcomePath].clear();
    probes_->answers = {c.rows};
    queueConnect(connection({{"p", '5'}}, "probe"));
    ASSERT_TRUE(nextProbe());
    // The process ran even where no report is expected, so an empty outcome list means the row was
    // unusable and not that the probe was skipped.
    ASSERT_EQ(probes_->calls.back().tag, "p");
    const std::vector<Json> outcomes = sent(kOutcomePath);
    if (!c.outcome) {
      EXPECT_TRUE(outcomes.empty());
      continue;
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["outcome"], *c.outcome);
    EXPECT_EQ(outcomes[0]["routeId"], hex24('5'));
    EXPECT_EQ(outcomes[0]["ticket"], "probe");
    if (c.latency) {
      EXPECT_EQ(outcomes[0]["latencyMs"], *c.latency);
    } else {
      // An unknown latency must be absent from the report, not sent as null or zero.
      EXPECT_FALSE(outcomes[0].contains("latencyMs"));
    }
  }
}

TEST_F(HomeProbe, TheProbeRunsInsideTheTunnelOnlyWhenConnectedAtItsStart) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    // The fakes outlive the home, so the old home is dropped first and then what the last round
    // left in them is cleared.
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    api_->queues.clear();
    probes_->calls.clear();
    serveSnapshot(snapshot({route('1')}));
    AutoHomeState& home = shownHome();
    if (connected) {
      queueConnect(connection({{"t1", '1'}}, "user"));
      ASSERT_TRUE(finish(home.toggle()).value);
      ASSERT_EQ(home.status(), AutoStatus::connected);
    }
    // Probes are listed only after the connect has finished; an earlier probe would take the
    // "user" answer from the shared queue.
    takeSnapshot(home, snapshot({route('1')}, "5"));
    queueConnect(connection({{"p", '5'}}, "probe"));
    ASSERT_TRUE(nextProbe());
    ASSERT_EQ(probes_->calls.size(), 1u);
    EXPECT_EQ(probes_->calls[0].vpnActive, connected);
    EXPECT_EQ(probes_->calls[0].tag, "p");
    EXPECT_NE(probes_->calls[0].profile.find("\"p\""), std::string::npos) << "the probe connection's profile";
  }
}

TEST_F(HomeProbe, EveryWayAProbeEndsLetsTheNextOneRun) {
  serveSnapshot(snapshot({route('1')}));
  AutoHomeState& home = shownHome();
  takeSnapshot(home, snapshot({route('1')}, "5"));
  struct End {
    const char* name;
    std::function<void()> arrange;
    // The count is cumulative over the table, so the rows depend on their order.
    std::size_t probeCalls;  // of the probe process, after this probe
  };
  // Each case proves that the one before it released the probe slot: a probe still held as running
  // would make nextProbe give up after 61 seconds. The refused connect adds no process call, hence
  // the counts 0, 1, 2, 3, 4.
  const std::vector<End> ends{
      {"the connect gives nothing", [this] { queueConnect("", 500); }, 0},
      {"the probe process throws",
       [this] {
         queueConnect(connection({{"p", '5'}}, "probe"));
         probes_->error = std::make_exception_ptr(std::runtime_error("no probe process"));
       },
       1},
      {"no result row",
       [this] {
         queueConnect(connection({{"p", '5'}}, "probe"));
         // The error stays set until cleared, and would otherwise make this run throw as well.
         probes_->error = nullptr;
         probes_->answers = {{}};
       },
       2},
      {"the report is refused",
       [this] {
         queueConnect(connection({{"p", '5'}}, "probe"));
         probes_->answers = {{row("p", true, kPassBytes)}};
         api_->queues[kOutcomePath] = {{500, ""}};
       },
       3},
      {"a report taken",
       [this] {
         // The passing row from the case before is still in place, and with the queued 500 used up
         // the report gets the standing 204.
         queueConnect(connection({{"p", '5'}}, "probe"));
       },
       4},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    end.arrange();
    ASSERT_TRUE(nextProbe());
    EXPECT_EQ(probes_->calls.size(), end.probeCalls);
  }
}

// A home connected automatically over starter route 2 (or over the Auto
// profile, the service offering no routes then), which then probes route 5.
class HomeProbeHandover : public HomeProbeBase {
 protected:
  HomeProbeHandover() { api_->answers[kOutcomePath] = {204, ""}; }
  // The caller must queue the handover answer after this returns, so that it stands behind the
  // probe answer queued at the end. The checks are EXPECTs because ASSERT cannot be used in a
  // function that returns a value.
  AutoHomeState& probingHome(bool probeConfirmedBefore, bool overAuto) {
    if (overAuto) {
      // With no snapshot to be had, the toggle falls back to the Auto profile and the home has no
      // container connection.
      api_->answers[kSnapshotPath] = {404, ""};
    } else {
      serveSnapshot(snapshot({route('2', "DE", false)}));
      queueConnect(connection({{"t2", '2'}}, "user"));
    }
    AutoHomeState& home = shownHome();
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_EQ(home.connection().has_value(), !overAuto);
    // The third argument of route says whether it is confirmed. The running route 2 is not, which
    // is one of the conditions for a handover.
    takeSnapshot(home, snapshot({route('2', "DE", false), route('5', "DE", probeConfirmedBefore)}, "5"));
    queueConnect(connection({{"p", '5'}}, "probe"));
    return home;
  }
};

TEST_F(HomeProbeHandover, ANewlyConfirmedProbedRouteTakesOverAnAutomaticConnectionWithoutIt) {
  // The defaults describe a handover that succeeds, and each other case changes what it needs to
  // block one step or to start from the Auto profile.
  struct Case {
    const char* name;
    bool overAuto = false;
    bool confirmedBefore = false;
    std::vector<Json> probeRows{row("p", true, kPassBytes, 40)};
    std::vector<Json> routesAfter{route('2', "DE", false), route('5')};  // the snapshot the report brings
    Answer handover{200, connection({{"t5", '5'}, {"t2", '2'}}, "handover")};
    bool asks = true;      // an automatic connect follows the probe
    bool switches = true;  // and the home runs it
  };
  const std::vector<Case> cases{
      {.name = "moves"},
      {.name = "moves from the Auto profile", .overAuto = true},
      {.name = "confirmed before the probe", .confirmedBefore = true, .asks = false, .switches = false},
      {.name = "the probe failed", .probeRows = {row("p", true, kPassBytes - 1)}, .asks = false, .switches = false},
      {.name = "the running route is confirmed too",
       .routesAfter = {route('2'), route('5')},
       .asks = false,
       .switches = false},
      {.name = "the service did not confirm it",
       .routesAfter = {route('2', "DE", false), route('5', "DE", false)},
       .asks = false,
       .switches = false},
      {.name = "the new connection lacks the route",
       .handover = {200, connection({{"t2", '2'}}, "handover")},
       .switches = false},
      {.name = "no new connection", .handover = {500, ""}, .switches = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    api_->queues.clear();
    api_->bodies.clear();
    snacks_.clear();
    AutoHomeState& home = probingHome(c.confirmedBefore, c.overAuto);
    probes_->answers = {c.probeRows};
    // Served after the home has taken the earlier snapshot, so the new confirmations reach it only
    // when it fetches again.
    serveSnapshot(snapshot(c.routesAfter, "5"));
    api_->queues[kConnectPath].push_back(c.handover);
    // Taken after the first connection is up, so the later comparisons count what the handover
    // adds.
    const std::size_t starts = vpn_->started.size();
    const int gets = profiles_->gets;
    ASSERT_TRUE(nextProbe());
    // The report, the new snapshot and the automatic connect follow the probe, and this second
    // gives them time to finish.
    advance(1s);
    ASSERT_EQ(sent(kOutcomePath).size(), 1u);
    // The first connect counts as one unless it used the Auto profile, which sends none. So
    // "moves" expects 1 + 1 = 2, and "moves from the Auto profile" 0 + 1 = 1.
    EXPECT_EQ(connects("auto").size(), (c.overAuto ? 0u : 1u) + (c.asks ? 1u : 0u));
    ASSERT_TRUE(home.connection());
    EXPECT_EQ(home.connection()->ticket, c.switches ? "handover" : "user");
    EXPECT_EQ(vpn_->started.size(), starts + (c.switches ? 1 : 0));
    EXPECT_EQ(profiles_->gets, gets) << "no Auto profile for a handover";
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_FALSE(home.busy());
    EXPECT_TRUE(snacks_.empty());
  }
}

TEST_F(HomeProbeHandover, AManualConnectionKeepsItsRoute) {
  serveSnapshot(snapshot({route('1')}));
  AutoHomeState& home = shownHome();
  home.setAdvanced(true);
  queueConnect(connection({{"t1", '1'}}, "manual"));
  ASSERT_TRUE(finish(home.toggle()).value);
  ASSERT_TRUE(home.connection() && home.connection()->selected);
  takeSnapshot(home, snapshot({route('1'), route('5', "DE", false)}, "5"));
  // Together with the passing probe this would move an automatic connection, so a route that stays
  // put is due to the manual choice.
  serveSnapshot(snapshot({route('1', "DE", false), route('5')}, "5"));  // route 1 no longer confirmed
  queueConnect(connection({{"p", '5'}}, "probe"));
  // Left unused when the test passes; it is there so that a wrongly started handover would succeed
  // and show.
  queueConnect(connection({{"t5", '5'}}, "handover"));
  probes_->answers = {{row("p", true, kPassBytes)}};
  const int generation = home.generation();
  ASSERT_TRUE(nextProbe());
  ASSERT_EQ(sent(kOutcomePath).size(), 1u);
  EXPECT_EQ(home.generation(), generation) << "no move began";
  EXPECT_TRUE(connects("auto").empty());
  EXPECT_EQ(home.connection()->ticket, "manual");
}

// A manual connection over route 1 (a route 2 to move to), whose upload
// grows while nothing comes down.
class HomeProbeHealth : public HomeProbeBase {
 protected:
  // The snapshot lists no probes, so the process calls that follow are health checks. In advanced
  // mode with nothing picked, the toggle connects over the first route.
  AutoHomeState& manualHome(bool receipt) {
    api_->answers[kOutcomePath] = {204, ""};
    serveSnapshot(snapshot({route('1'), route('2', "FR")}));
    AutoHomeState& home = shownHome();
    home.setAdvanced(true);
    queueConnect(connection({{"t1", '1'}}, "manual", receipt));
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_TRUE(home.connection() && home.connection()->selected);
    EXPECT_EQ(connects("manual"), std::vector<std::string>{hex24('1')});
    return home;
  }
  // The statistics of a tick: route 1 has received nothing more and sent
  // more than before.
  void sendingTick() {
    // Received stays at 5,000 while sent and the frame time grow by 1,000 a tick: the first frame
    // has 1,000 sent at time 1,000, the second 2,000 at 2,000. The frame must be in place before
    // the clock moves, since the home reads it on its tick.
    tx_ += 1'000;
    vpn_->stats = testing::trafficFrame(hex24('a'), {{"t1", 5'000, tx_}}, 1'000 * ++ticks_);
    advance(1s);
  }
  // Ticks until the next health check, at most 70 s; how long that took.
  std::optional<int> nextCheck() {
    // Any call of the process counts, a route probe too. Seventy ticks leave ten beyond the
    // sixty-second wait.
    const std::size_t before = probes_->calls.size();
    for (int waited = 1; waited <= 70; ++waited) {
      sendingTick();
      if (probes_->calls.size() > before) return waited;
    }
    return std::nullopt;
  }
  std::int64_t tx_ = 0;
  // Unlike tx_, this is not reset between rounds, so frame times keep rising.
  int ticks_ = 0;
};

TEST_F(HomeProbeHealth, AFailurePassFailureKeepsTheRouteAndAnUntestableCheckDoesNotCount) {
  AutoHomeState& home = manualHome(true);
  // One answer per check: failure, pass, failure, two that cannot be judged (ok is not a boolean,
  // the tag is not the route's), failure. The pass clears the first failure, while the unusable
  // rows leave the third check's failure standing, so the sixth makes two in a row.
  probes_->answers = {{row("t1", false, 0)}, {row("t1", true, kPassBytes)}, {row("t1", false, 0)},
                      {row("t1", "no", 0)},  {row("t9", false, 0)},         {row("t1", false, 0)}};
  const std::optional<int> first = nextCheck();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 60) << "sixty seconds of upload without download first";
  EXPECT_EQ(probes_->calls.back().tag, "t1");
  EXPECT_TRUE(probes_->calls.back().vpnActive);
  // Pass, failure, then two checks that could not run: none moves.
  for (int check = 2; check <= 5; ++check) {
    SCOPED_TRACE(check);
    const std::optional<int> waited = nextCheck();
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 60);
    EXPECT_EQ(home.connection()->ticket, "manual");
    EXPECT_TRUE(connects("auto").empty());
    EXPECT_EQ(failureRecords(), 0u);
  }
  // The check before was a failure, as is this one: the route is given up.
  ASSERT_TRUE(nextCheck());
  advance(1s);
  EXPECT_EQ(failureRecords(), 1u);
  // The service offers no automatic connection: the Auto profile.
  EXPECT_EQ(connects("auto").size(), 1u);
  // No container connection but a connected status is how the Auto profile shows here.
  EXPECT_FALSE(home.connection());
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_EQ(snacks_, std::vector<QString>{"The selected server is unavailable. Auto mode is connected."});
}

TEST_F(HomeProbeHealth, TwoFailuresInARowReportTheRouteAndMoveToAutomatic) {
  for (const bool receipt : {true, false}) {
    SCOPED_TRACE(receipt ? "with a failure receipt" : "without a failure receipt");
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    // Records last from one round to the next, so the checks compare with this starting count.
    const std::size_t records = failureRecords();
    api_->queues.clear();
    api_->bodies.clear();
    snacks_.clear();
    tx_ = 0;
    AutoHomeState& home = manualHome(receipt);
    // Without a receipt the home first connects manually again to get a ticket for its report, so
    // this answer must stand ahead of the automatic one.
    if (!receipt) queueConnect(connection({{"t1", '1'}}, "fresh"));
    queueConnect(connection({{"t2", '2'}}, "auto"));
    probes_->answers = {{row("t1", false, 0)}};
    ASSERT_TRUE(nextCheck());
    EXPECT_EQ(connects("manual").size(), 1u) << "one failure moves nothing";
    const std::size_t starts = vpn_->started.size();
    ASSERT_TRUE(nextCheck());
    advance(1s);

    // The outcome path carries other outcomes as well, so only the route failures are kept.
    std::vector<Json> failures;
    for (const Json& body : sent(kOutcomePath)) {
      if (body["outcome"] == "route_failure") failures.push_back(body);
    }
    if (receipt) {
      // With a receipt the failure is recorded on the device's side and needs neither a report nor
      // a second manual connect.
      EXPECT_EQ(failureRecords(), records + 1);
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(connects("manual").size(), 1u);
    } else {
      EXPECT_EQ(failureRecords(), records);
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0]["ticket"], "fresh");
      EXPECT_EQ(failures[0]["routeId"], hex24('1'));
      // The second manual connect supplies the ticket "fresh" and nothing more; the start count
      // below shows that its connection was not run.
      EXPECT_EQ(connects("manual"), (std::vector<std::string>{hex24('1'), hex24('1')}));
    }
    // Only the automatic connection was started.
    ASSERT_EQ(vpn_->started.size(), starts + 1);
    EXPECT_EQ(vpn_->started.back().containerTicket(), "auto");
    EXPECT_EQ(connects("auto").size(), 1u);
    ASSERT_TRUE(home.connection());
    EXPECT_EQ(home.connection()->ticket, "auto");
    EXPECT_FALSE(home.connection()->selected);
    EXPECT_EQ(snacks_, std::vector<QString>{"The selected server is unavailable. Auto mode is connected."});
  }
}

TEST_F(HomeProbeHealth, NoCheckRunsWhileAProbeDoes) {
  AutoHomeState& home = manualHome(true);
  takeSnapshot(home, snapshot({route('1'), route('2', "FR")}, "5"));
  queueConnect(connection({{"p", '5'}}, "probe"));
  // The closed gate holds the probe inside the process, so its call is counted but does not end.
  probes_->gate.close();
  // Seventy-five ticks of upload without download are more than the sixty that make a check due.
  for (int tick = 0; tick < 75; ++tick) sendingTick();
  ASSERT_EQ(probes_->calls.size(), 1u);
  EXPECT_EQ(probes_->calls[0].tag, "p") << "the probe, still under way";

  probes_->gate.open();
  settle();
  // One tick is enough: the check fell due while the probe ran and was held back, not cancelled,
  // so no new minute has to pass.
  sendingTick();
  ASSERT_EQ(probes_->calls.size(), 2u);
  EXPECT_EQ(probes_->calls[1].tag, "t1") << "the check, once the probe has ended";
}

}  // namespace
}  // namespace kalo::app
