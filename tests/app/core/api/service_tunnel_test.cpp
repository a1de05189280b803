#include "app/core/api/service_tunnel.h"

#include "app/core/api/api_hosts.h"
#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::InstalledClock;

// An engine whose starts answer when the test says; it records each start.
class FakeEngine final : public TunnelEngine {
 public:
  struct Start {
    std::string configuration;
    std::vector<int> ports;
    // Monotonic app time of the call, so that the gaps between starts can be measured in virtual
    // time.
    std::int64_t atMs;
  };
  // The call is recorded before any waiting, so a test sees a held start at once. `answer` is read
  // after the gate opens, so a value set while the start is held still counts.
  QCoro::Task<bool> start(std::string configuration, std::vector<int> ports) override {
    starts.push_back({std::move(configuration), std::move(ports), AppClock::instance().monotonicMs()});
    if (!holdStarts) co_return answer;
    auto gate = std::make_shared<Completion>();
    // The suspended coroutine owns the gate and the engine only watches it. A second held start
    // takes over `gate_`, so release() reaches the newest one.
    gate_ = gate;
    co_await *gate;
    co_return answer;
  }
  // Counts the call but does not open the gate of a held start. That lets a test have the core
  // come up after it was stopped.
  QCoro::Task<> stop() override {
    ++stops;
    co_return;
  }
  // Lets a held start answer.
  void release() {
    // The locked pointer keeps the gate alive through finish(), which resumes the waiting start;
    // that coroutine may end and drop its own reference meanwhile.
    if (auto gate = gate_.lock()) gate->finish();
  }

  bool answer = true;
  bool holdStarts = false;
  std::vector<Start> starts;
  int stops = 0;

 private:
  std::weak_ptr<Completion> gate_;
};

// Health checks that answer when the test says, by entry index.
class FakeHealth {
 public:
  // The returned function captures `this`, so this object has to outlive the tunnel that holds it.
  // Checks are kept under the local port they were asked for, which tests get from portOf().
  ServiceTunnel::HealthCheck check() {
    return [this](int port) -> QCoro::Task<bool> {
      auto pending = std::make_shared<Pending>();
      // A newer check of the same port replaces the older one here. The older one stays reachable
      // through `every_`, so answerAll() can still end it.
      pending_[port] = pending;
      every_.push_back(pending);
      asked.push_back(port);
      co_await pending->done;
      co_return pending->healthy;
    };
  }
  // Answers the outstanding check of `port`; false when there is none.
  bool answer(int port, bool healthy) {
    auto found = pending_.find(port);
    if (found == pending_.end()) return false;
    std::shared_ptr<Pending> pending = found->second;
    // Taken out before finish(), because the resumed tunnel may ask for the same port again.
    // Erasing afterwards would throw away that new check.
    pending_.erase(found);
    // Set before finish(), since the waiting coroutine reads it as soon as it resumes.
    pending->healthy = healthy;
    pending->done.finish();
    return true;
  }
  bool waiting(int port) const { return pending_.contains(port); }
  // Answers every check still waiting, also one a later check of its port
  // took the place of, so that none waits past the test.
  void answerAll(bool healthy) {
    pending_.clear();
    // The list is swapped out first, so checks asked by resumed code go into a new list and cannot
    // upset this loop.
    for (const std::shared_ptr<Pending>& pending : std::exchange(every_, {})) {
      // Checks that answer() has ended stay in the list too and are passed over here.
      if (pending->done.done()) continue;
      pending->healthy = healthy;
      pending->done.finish();
    }
  }
  std::vector<int> asked;

 private:
  struct Pending {
    Completion done;
    bool healthy = false;
  };
  std::map<int, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<Pending>> every_;
};

// Fixture whose engine, health answers, preferences and time are all in the test's hands. A test
// may call makeTunnel() again to replace the tunnel that the constructor made.
class TunnelStates : public ::testing::Test {
 protected:
  TunnelStates() { makeTunnel(); }
  // A tunnel over a new fake engine; `freePort` picks the entries' ports.
  void makeTunnel(std::function<std::optional<int>()> freePort = {}) {
    auto engine = std::make_unique<FakeEngine>();
    // Taken before ownership moves into the options. The pointer is good as long as the tunnel
    // built from them lives, and a further makeTunnel() points it at the new engine.
    engine_ = engine.get();
    ServiceTunnel::Options options;
    options.engine = std::move(engine);
    options.health = health_.check();
    // Opened by path at each use, so a document that a test stores through its own open is what
    // the tunnel reads.
    options.preferences = [this] { return Preferences::open(dir_.path()); };
    options.routing = &routing_;
    options.freePort = std::move(freePort);
    tunnel_ = std::make_unique<ServiceTunnel>(std::move(options));
  }
  ~TunnelStates() override {
    // The tunnel goes first, then the checks it left waiting are finished so that their coroutines
    // end, and one pass of the event loop runs what they posted. The reverse order would let these
    // false answers reach a live tunnel, which could cool entries and select again.
    tunnel_.reset();
    health_.answerAll(false);
    QCoreApplication::processEvents();
  }

  void start() {
    // Detached, because the start may stay suspended until a check is answered, and the test
    // itself has to give that answer. It runs as far as it can before returning, so recorded
    // starts and asked ports can be read right after.
    runDetached("a test's start", [this] { return tunnel_->ensureStarted(); });
  }
  // The local port of entry `index` of the last core start.
  int portOf(std::size_t index) const { return engine_->starts.back().ports.at(index); }
  void advance(std::chrono::milliseconds by) { clock_.clock_.advance(by); }
  // Stores a document whose fetch time keeps it fresh.
  void storeDocument(const Json& document) {
    Json stored{{"fetched", clock_.clock_.nowMs()}, {"doc", document}};
    ASSERT_TRUE(Preferences::open(dir_.path())->set(kServiceTunnelPreference, stored.dump()));
  }

  // Declared first, so it is in place before the tunnel is built and is destroyed after it.
  InstalledClock clock_;
  QTemporaryDir dir_;
  // The entry document's fetches after a selection find nothing there.
  const http::TestRouting routing_{
      {apiHost().toStdString() + ":443:127.0.0.1:" + std::to_string(testing_support::closedPort())}, {}};
  FakeHealth health_;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<ServiceTunnel> tunnel_;
};

TEST_F(TunnelStates, TheFirstHealthyAnswerInTimeWinsAndLateFailuresStillCool) {
  start();
  ASSERT_EQ(engine_->starts.size(), 1u);
  ASSERT_EQ(engine_->starts[0].ports.size(), 3u);  // the built-in entries, one port each
  EXPECT_EQ(tunnel_->entries()[0].name, "msk1");
  EXPECT_EQ(health_.asked.size(), 3u);  // all at once
  EXPECT_EQ(tunnel_->findProxy(QUrl("https://" + apiHost() + "/v1/x")), "DIRECT");

  advance(1s);
  // Index 2 is ams1. It wins by answering first, although it is last in the list.
  ASSERT_TRUE(health_.answer(portOf(2), true));
  EXPECT_EQ(tunnel_->activeName(), "ams1");
  EXPECT_EQ(tunnel_->activePort(), portOf(2));
  ASSERT_TRUE(health_.answer(portOf(0), true));  // healthy too, but later
  EXPECT_EQ(tunnel_->activeName(), "ams1");
  // pol2 and, a few lines on, ams1 both fail at 1 s on the test's clock, so both are cool until
  // 181 s.
  ASSERT_TRUE(health_.answer(portOf(1), false));  // cools pol2 although the choice was made

  // The active entry fails: only msk1 is left to check.
  health_.asked.clear();
  tunnel_->failed("ams1");
  EXPECT_EQ(tunnel_->activeName(), std::nullopt);
  // msk1 answered too late to be chosen but was healthy, so it was not cooled and is the one
  // candidate left.
  EXPECT_EQ(health_.asked, std::vector<int>{portOf(0)});
  EXPECT_EQ(engine_->starts.size(), 1u) << "a new selection does not restart the core";
  ASSERT_TRUE(health_.answer(portOf(0), true));
  EXPECT_EQ(tunnel_->activeName(), "msk1");

  // 180 s after its failure pol2 is a candidate again.
  advance(179s);
  health_.asked.clear();
  // The clock stands at 180 s: pol2 and ams1 have one second of cooling left, and msk1 is now cool
  // until 360 s. With no candidate, a retry is set for 240 s.
  tunnel_->failed("msk1");
  EXPECT_TRUE(health_.asked.empty());  // all three cool
  advance(1s);
  // At 181 s two entries are free again, but the end of a cooldown does not start a selection by
  // itself.
  EXPECT_TRUE(health_.asked.empty());  // the retry waits its minute
  advance(60s);
  // At 241 s the retry has run. It checks pol2 and ams1 and leaves out msk1, which is still
  // cooling.
  EXPECT_EQ(health_.asked, (std::vector<int>{portOf(1), portOf(2)}));
}

TEST_F(TunnelStates, AFailureOfAnotherNameChangesNothing) {
  start();
  ASSERT_TRUE(health_.answer(portOf(0), true));
  health_.asked.clear();
  // One name is an entry that is not active, the other is no entry at all. Neither report may
  // disturb the active entry or start a new round of checks.
  tunnel_->failed("pol2");
  tunnel_->failed("nobody");
  EXPECT_EQ(tunnel_->activeName(), "msk1");
  EXPECT_TRUE(health_.asked.empty());
}

TEST_F(TunnelStates, EachEntryListensOnAPortOfItsOwn) {
  // The system offers a port it just gave again, twice over.
  std::vector<int> offers{5000, 5000, 5000, 5001, 5001, 5002};
  // The first entry takes 5000. The second is offered 5000 twice more before 5001, and the third
  // gets 5001 again before 5002, so all six offers are used up. A repeated offer has to be asked
  // for again, not accepted, or two entries would share a listener.
  makeTunnel([&offers]() -> std::optional<int> {
    if (offers.empty()) return std::nullopt;
    const int port = offers.front();
    offers.erase(offers.begin());
    return port;
  });
  start();
  ASSERT_EQ(engine_->starts.size(), 1u);
  EXPECT_EQ(engine_->starts[0].ports, (std::vector<int>{5000, 5001, 5002}));
}

TEST_F(TunnelStates, RetriesWaitLongerEachTimeUntilASelectionSucceeds) {
  // The core start itself fails here, so no health check is involved in these retries.
  engine_->answer = false;
  start();
  // Going minute by minute lets each due retry run at its own time and set the next one from
  // there. After 45 minutes there are seven starts: the first and six retries.
  for (int i = 0; i < 45; ++i) advance(1min);  // six retries: 1 + 2 + 4 + 8 + 15 + 15 minutes
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < engine_->starts.size(); ++i) {
    gaps.push_back((engine_->starts[i].atMs - engine_->starts[i - 1].atMs) / 60'000);
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{1, 2, 4, 8, 15, 15}));

  // The next start succeeds: the count starts again.
  engine_->answer = true;
  // The seventh retry is again 15 minutes after the last one, which shows that the delay stays at
  // that length. It makes the eighth start.
  advance(15min);
  ASSERT_EQ(engine_->starts.size(), 8u);
  ASSERT_TRUE(health_.answer(portOf(0), true));
  ASSERT_EQ(tunnel_->activeName(), "msk1");
  // The tunnel has an active entry now, so it is stopped to make the next start() begin a new
  // core.
  QCoro::waitFor(tunnel_->stop());
  engine_->answer = false;
  start();
  ASSERT_EQ(engine_->starts.size(), 9u);
  advance(59s);
  EXPECT_EQ(engine_->starts.size(), 9u);
  advance(1s);
  EXPECT_EQ(engine_->starts.size(), 10u) << "the retry after a success waits one minute";
}

TEST_F(TunnelStates, WaitReadyWaitsEightSecondsAndTheSelectionGoesOn) {
  std::optional<bool> ready;
  // Kept in a named variable because it runs twice, and because a coroutine lambda's captures live
  // in the lambda object, not in the coroutine's frame.
  auto waitReady = [this, &ready]() -> QCoro::Task<> { ready = co_await tunnel_->waitReady(); };
  runDetached("waitReady", waitReady);
  // There was no start() before this: waitReady() begins the selection itself.
  ASSERT_EQ(health_.asked.size(), 3u);
  advance(7999ms);
  // Tests whether the optional is still empty, which means the wait goes on. At 8000 ms it holds
  // false, which means the wait gave up.
  EXPECT_FALSE(ready);
  advance(1ms);
  EXPECT_EQ(ready, false);
  // The checks asked before the time-out still count. Giving up ends the caller's wait and not the
  // selection.
  ASSERT_TRUE(health_.answer(portOf(1), true));
  EXPECT_EQ(tunnel_->activeName(), "pol2");
  ready.reset();
  runDetached("waitReady", waitReady);
  EXPECT_EQ(ready, true);  // at once
}

TEST(TunnelWithoutEngine, IsInertAndNeverWaits) {
  ServiceTunnel tunnel;
  std::optional<bool> ready;
  // No clock is moved and no event loop runs here, so the answer has to be there as soon as the
  // call returns.
  runDetached("waitReady", [&]() -> QCoro::Task<> { ready = co_await tunnel.waitReady(); });
  EXPECT_EQ(ready, false);
  EXPECT_EQ(tunnel.activeName(), std::nullopt);
  EXPECT_EQ(tunnel.findProxy(QUrl("https://" + apiHost() + "/v1/x")), "DIRECT");
}

TEST_F(TunnelStates, ANewDocumentIsUsedFromTheNextStart) {
  start();
  ASSERT_TRUE(health_.answer(portOf(0), true));
  storeDocument(Json{{"v", 1},
                     {"entries", Json::array({Json{{"name", "new1"},
                                                   {"host", "198.51.100.4"},
                                                   {"port", 443},
                                                   {"sni", "new.example"},
                                                   {"pbk", "Gf2uLm9RsTx4WcKn7PbVz1QdHy8JeXo3MaZi5kNr6Bw"},
                                                   {"sid", ""},
                                                   {"uuid", "3d0c1f2a-6e5b-4a17-8c93-5f2e0b7d1c64"}}})}});
  // The stored document names only new1, yet the running core knows the ports and tags of the
  // three old entries. Switching lists here would leave entries without a listener, so the new
  // list waits for the next core.
  tunnel_->failed("msk1");  // a new selection, not a new core
  EXPECT_EQ(tunnel_->entries().size(), 3u);
  EXPECT_EQ(engine_->starts.size(), 1u);

  QCoro::waitFor(tunnel_->stop());
  start();
  ASSERT_EQ(engine_->starts.size(), 2u);
  ASSERT_EQ(tunnel_->entries().size(), 1u);
  EXPECT_EQ(tunnel_->entries()[0].name, "new1");
  EXPECT_EQ(engine_->starts[1].ports.size(), 1u);
  // Outbound tags are built from the entry name. With msk1 absent below, this shows that the
  // stored list replaces the built-in one instead of being added to it.
  EXPECT_NE(engine_->starts[1].configuration.find(R"("tag":"out-new1")"), std::string::npos);
  EXPECT_EQ(engine_->starts[1].configuration.find("msk1"), std::string::npos);
}

TEST_F(TunnelStates, AStopDuringTheCoreStartLeavesNoCoreAndSchedulesNothing) {
  engine_->holdStarts = true;
  start();
  ASSERT_EQ(engine_->starts.size(), 1u);
  // stop() has to finish although the engine's start is still held; if it waited for that start,
  // the test would hang here.
  QCoro::waitFor(tunnel_->stop());
  EXPECT_EQ(engine_->stops, 1) << "the core being started is stopped";
  engine_->release();  // the core came up all the same
  // The late start answered true after the stop, so the tunnel stops the core a second time.
  // Without that a core would be left running that nothing uses.
  EXPECT_EQ(engine_->stops, 2);
  EXPECT_TRUE(health_.asked.empty());
  EXPECT_EQ(clock_.clock_.pending(), 0u) << "no retry was scheduled";

  // A start after the stop runs afresh.
  engine_->holdStarts = false;
  start();
  EXPECT_EQ(engine_->starts.size(), 2u);
}

TEST_F(TunnelStates, ChecksOvertakenByAStopActivateAndCoolNothing) {
  start();
  ASSERT_EQ(health_.asked.size(), 3u);
  QCoro::waitFor(tunnel_->stop());
  EXPECT_EQ(engine_->stops, 1);
  // These answers belong to the stopped run. A healthy one would otherwise activate an entry
  // without a core, and an unhealthy one would start a cooldown.
  ASSERT_TRUE(health_.answer(portOf(0), false));
  ASSERT_TRUE(health_.answer(portOf(1), true));
  ASSERT_TRUE(health_.answer(portOf(2), false));
  EXPECT_EQ(tunnel_->activeName(), std::nullopt);
  EXPECT_EQ(clock_.clock_.pending(), 0u) << "no retry was scheduled";

  // Nothing was cooled: the next start checks all three.
  health_.asked.clear();
  start();
  EXPECT_EQ(engine_->starts.size(), 2u);
  // If the two unhealthy answers had cooled their entries, only pol2 would be checked and this
  // count would be 1.
  EXPECT_EQ(health_.asked.size(), 3u);
}

TEST_F(TunnelStates, ResumeRestartsTheCoreOnlyWhenItsPortIsDead) {
  start();
  ASSERT_TRUE(health_.answer(portOf(1), true));
  {
    // Stands in for the core, since the fake engine opens no port. It closes at the end of this
    // block, which makes the same port dead for the second half of the test.
    QTcpServer listening;  // the core's port still answers
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, static_cast<quint16>(portOf(1))));
    QCoro::waitFor(tunnel_->resume());
  }
  EXPECT_EQ(engine_->starts.size(), 1u);
  EXPECT_EQ(engine_->stops, 0);
  EXPECT_EQ(tunnel_->activeName(), "pol2");

  bool resumed = false;
  runDetached("resume", [this, &resumed]() -> QCoro::Task<> {
    co_await tunnel_->resume();  // nothing answers there now
    resumed = true;
  });
  // The port is tried over a real socket, so this waits in real time for up to five seconds;
  // moving the virtual clock would not bring the result.
  ASSERT_TRUE(testing::runUntil([&] { return engine_->starts.size() == 2u; }, 5000));
  EXPECT_EQ(engine_->stops, 1);
  // Three checks from the first start and three from the restart.
  EXPECT_EQ(health_.asked.size(), 6u);
  EXPECT_FALSE(resumed) << "resume waits for the new selection";
  // portOf() reads the newest start, so this answers a check of the restarted core.
  ASSERT_TRUE(health_.answer(portOf(0), true));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(tunnel_->activeName(), "msk1");
}

TEST_F(TunnelStates, ProxiesOnlyHttpsToTheTwoHostsOfTheActiveEntry) {
  start();
  ASSERT_TRUE(health_.answer(portOf(1), true));
  // The proxy directive ends in DIRECT, so a client may go on without the tunnel when the local
  // port refuses it.
  const QString local = QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(portOf(1));
  // Scheme and host both have to match: an explicit port 443 changes nothing, while plain http to
  // the API host and https to a front host stay direct.
  const struct {
    QString address;
    QString directive;
  } cases[] = {
      {"https://" + apiHost() + "/v1/account", local},
      {"https://" + downloadHost() + "/releases/manifest.json", local},
      {"https://" + apiHost() + ":443/v1/account", local},
      {"http://" + apiHost() + "/v1/account", "DIRECT"},
      {"https://" + frontOrigins()[0].front + "/v1/version", "DIRECT"},
      {"https://other.example/v1/account", "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.toStdString());
    EXPECT_EQ(tunnel_->findProxy(QUrl(c.address)), c.directive);
  }
  QCoro::waitFor(tunnel_->stop());
  EXPECT_EQ(tunnel_->findProxy(QUrl("https://" + apiHost() + "/v1/account")), "DIRECT");
}

// The entry document's refresh against the stand-in service over real TLS,
// with the app clock virtual for the stored fetch times.
class TunnelDocument : public ::testing::Test {
 protected:
  // An engine is given because a tunnel without one is inert, but no test in this fixture starts
  // it. The routing is borrowed from `service_`, which is declared before the tunnel and so
  // outlives it.
  TunnelDocument() : service_({{apiHost().toStdString(), "127.0.0.61"}}) {
    ServiceTunnel::Options options;
    options.engine = std::make_unique<FakeEngine>();
    options.preferences = [this] { return Preferences::open(dir_.path()); };
    options.routing = &service_.routing();
    tunnel_ = std::make_unique<ServiceTunnel>(std::move(options));
  }

  std::shared_ptr<Preferences> store() { return Preferences::open(dir_.path()); }
  void storeRaw(const std::string& text) { ASSERT_TRUE(store()->set(kServiceTunnelPreference, text)); }
  // Counts all document requests since the service began, so a test that refreshes several times
  // compares the count before and after.
  std::size_t fetches() {
    std::size_t n = 0;
    for (const auto& record : service_.requests()) n += record["path"] == "/v1/app/tunnel";
    return n;
  }
  void refresh() { QCoro::waitFor(tunnel_->refreshEntries()); }
  // `extra` goes in just before the last brace, so the text ends in exactly one brace. The padding
  // in the size test relies on that.
  static std::string documentText(const std::string& extra = "") {
    return R"({"v":1,"entries":[{"name":"n1","host":"192.0.2.9","port":2053,"sni":"n.example",)"
           R"("pbk":"Gf2uLm9RsTx4WcKn7PbVz1QdHy8JeXo3MaZi5kNr6Bw","sid":"","uuid":)"
           R"("3d0c1f2a-6e5b-4a17-8c93-5f2e0b7d1c64"}])" +
           extra + "}";
  }

  InstalledClock clock_;
  QTemporaryDir dir_;
  testing_support::StandinService service_;
  std::unique_ptr<ServiceTunnel> tunnel_;
};

TEST_F(TunnelDocument, AStaleOrMissingDocumentIsFetchedAndAFreshOneIsNot) {
  // A refused fetch still counts as a request but leaves the stored text as the case set it.
  service_.rule({{"path", "/v1/app/tunnel"}, {"status", 500}});  // fetched, never stored
  const std::int64_t now = clock_.clock_.nowMs();
  // Fetch times are in milliseconds and a ttl is in seconds. A ttl of 60 is raised to 3600 s, so
  // 59 minutes is fresh and 61 is stale; 10000000 is cut to 604800 s, which is 7 days; without a
  // ttl the limit is 24 hours.
  const std::int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  const struct {
    const char* what;
    std::string stored;  // empty: none
    // A fetch time that is in the future or not a number counts as stale. In the last rows the
    // stored value as a whole, or its `doc`, has the wrong shape, and no fetch is expected.
    bool fetched;
  } cases[] = {
      {"nothing stored", "", true},
      {"ttl 60, 59 minutes old", R"({"fetched":)" + std::to_string(now - 59 * minute) + R"(,"doc":{"ttl":60}})", false},
      {"ttl 60, 61 minutes old", R"({"fetched":)" + std::to_string(now - 61 * minute) + R"(,"doc":{"ttl":60}})", true},
      {"ttl 10000000, 6 days old", R"({"fetched":)" + std::to_string(now - 6 * day) + R"(,"doc":{"ttl":10000000}})",
       false},
      {"ttl 10000000, 8 days old", R"({"fetched":)" + std::to_string(now - 8 * day) + R"(,"doc":{"ttl":10000000}})",
       true},
      {"no ttl, 23 hours old", R"({"fetched":)" + std::to_string(now - 23 * hour) + R"(,"doc":{}})", false},
      {"no ttl, 25 hours old", R"({"fetched":)" + std::to_string(now - 25 * hour) + R"(,"doc":{}})", true},
      {"fetched in the future", R"({"fetched":)" + std::to_string(now + minute) + R"(,"doc":{}})", true},
      {"fetched as text", R"({"fetched":")" + std::to_string(now) + R"(","doc":{}})", true},
      {"no doc, fetched now", R"({"fetched":)" + std::to_string(now) + "}", false},
      {"not JSON", "{nope", false},
      {"a list", "[1]", false},
      {"doc a list", R"({"fetched":0,"doc":[]})", false},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store()->remove(kServiceTunnelPreference);
    if (!c.stored.empty()) storeRaw(c.stored);
    refresh();
    const std::size_t after = fetches();
    EXPECT_EQ(after - before, c.fetched ? 1u : 0u);
    before = after;
  }
}

TEST_F(TunnelDocument, OnlyAValidAnswerOfAtMost16384CharactersIsStored) {
  const std::string base = documentText();
  // Padding of two-byte characters: the limit counts characters, not bytes.
  auto padded = [&](std::size_t characters) {
    const std::string head = base.substr(0, base.size() - 1) + R"(,"pad":")";
    // The 2 is the closing quote and brace added at the end. `head` is plain ASCII, so its size is
    // also its character count; `characters` has to be at least that size plus 2, or this unsigned
    // subtraction wraps.
    const std::size_t pad = characters - head.size() - 2;
    std::string text = head;
    // One character in two bytes. The body of 16384 characters is therefore well over 16384 bytes
    // and must still be stored.
    for (std::size_t i = 0; i < pad; ++i) text += "\xc3\xa9";
    return text + "\"}";
  };
  const struct {
    const char* what;
    int status;
    std::string body;
    bool stored;
  } cases[] = {
      {"a valid document", 200, base, true},
      {"16384 characters", 200, padded(16384), true},
      {"16385 characters", 200, padded(16385), false},
      {"status 203", 203, base, false},
      {"an invalid document", 200, R"({"v":2,"entries":[]})", false},
      {"not JSON", 200, "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so a value found afterwards can only come from this refresh.
    store()->remove(kServiceTunnelPreference);
    service_.rule({{"path", "/v1/app/tunnel"}, {"status", c.status}, {"body", c.body}});
    refresh();
    const std::optional<std::string> stored = store()->getString(kServiceTunnelPreference);
    ASSERT_EQ(stored.has_value(), c.stored);
    if (!stored) continue;
    const Json value = Json::parse(*stored);
    // The virtual clock has not moved since the refresh, so the times match exactly.
    EXPECT_EQ(value["fetched"], clock_.clock_.nowMs());
    EXPECT_EQ(value["doc"], Json::parse(c.body));
  }
}

}  // namespace
}  // namespace kalo::app
