// The desktop connection controller against a scripted broker: a real child
// process on three pipes, every wait of the controller in virtual time.
#include "app/features/android_auto/connection/desktop_auto_vpn.h"

#include "app/core/time/app_clock.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Hold;
using testing::runUntil;

const std::string kConnected = "{\"state\":\"connected\"}\n";
const std::string kDisconnected = "{\"state\":\"disconnected\"}\n";

std::string trafficFrame(int rx) {
  return R"({"state":"traffic","stats":{"epoch":"e1","rxBytes":)" + std::to_string(rx) +
         R"(,"txBytes":1}})"
         "\n";
}

Json write(const std::string& text) { return {{"write", text}}; }
Json read(int lines = 1) { return {{"read", lines}}; }

AutoProfile profileWith(const std::string& runtime, std::optional<std::int64_t> expiresAt = 100,
                        std::optional<std::string> preferredRoute = std::nullopt) {
  return AutoProfile(AutoProfile::Fields{
      .profile = R"({"meta":{"kaloRuntime":")" + runtime + R"("}})",
      .expiresAt = expiresAt,
      .preferredRoute = std::move(preferredRoute),
  });
}
const std::string kRuntimeA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRuntimeB = "bbbbbbbbbbbbbbbbbbbbbbbb";

class DesktopAutoVpnTest : public ::testing::Test {
 protected:
  DesktopAutoVpnTest() { AppClock::install(&clock_); }
  ~DesktopAutoVpnTest() override {
    vpn_.reset();
    // The controller lets its brokers end by themselves; the test waits for
    // them, so that no process and no process object outlives it.
    const auto allGone = [this] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return std::all_of(processes_.begin(), processes_.end(), [](const QPointer<QProcess>& p) { return !p; });
    };
    if (!runUntil(allGone, 10'000)) {
      for (const QPointer<QProcess>& process : processes_) {
        if (process) process->kill();
      }
      runUntil(allGone, 10'000);
    }
    AppClock::install(nullptr);
  }

  // The controller over a fake broker that follows `script`.
  DesktopAutoVpn& controller(Json script) {
    script_ = std::move(script);
    vpn_ = std::make_unique<DesktopAutoVpn>(
        [this] {
          if (!signedIn_) throw AutoVpnStateError("No active session");
          return QStringLiteral("aa.bb.cc");
        },
        clock_, [this]() { return startFake(); });
    return *vpn_;
  }

  QCoro::Task<std::unique_ptr<QProcess>> startFake() {
    ++starts_;
    co_await startGate_.pass();
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral(KALO_FAKE_BROKER_PATH));
    process->setArguments({record(), QString::fromStdString(script_.dump())});
    process->start();
    if (!process->waitForStarted(10'000)) throw BrokerStartError("the fake broker did not start");
    lastPid_ = process->processId();
    processes_.emplace_back(process.get());
    co_return process;
  }

  QString record() const { return dir_.filePath(QStringLiteral("record-") + QString::number(starts_) + ".json"); }
  // What the newest fake broker read.
  Json recorded() const {
    QFile file(record());
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
  }
  std::vector<std::string> lines() const {
    Json r = recorded();
    return r.contains("lines") ? r["lines"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  bool waitForLines(std::size_t count) {
    return runUntil([&] { return lines().size() >= count; }, 10'000);
  }

  // Runs `task` in the background; the outcome appears when it ends.
  template <class T>
  std::shared_ptr<std::optional<testing::Outcome<T>>> launch(QCoro::Task<T> task) {
    auto outcome = std::make_shared<std::optional<testing::Outcome<T>>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<testing::Outcome<T>>> out) -> QCoro::Task<> {
      *out = co_await testing::captured(std::move(t));
    }(std::move(task), outcome);
    return outcome;
  }
  template <class T>
  bool finishes(const std::shared_ptr<std::optional<testing::Outcome<T>>>& outcome) {
    return runUntil([&] { return outcome->has_value(); }, 10'000);
  }
  // A start that ends: its outcome.
  testing::Outcome<bool> started(AutoProfile profile, bool onlyIfConnected = false) {
    auto outcome = launch(vpn_->start(std::move(profile), onlyIfConnected));
    EXPECT_TRUE(finishes(outcome));
    return outcome->value_or(testing::Outcome<bool>{});
  }
  AutoStatus status() { return *testing::runToEnd(vpn_->status()).value; }
  // Statistics that come in real time while virtual time stands; none when
  // no frame comes (the 1250 ms wait then runs out).
  std::optional<Json> nextStats() {
    auto outcome = launch(vpn_->connectionStats());
    if (!runUntil([&] { return outcome->has_value(); }, 5'000)) clock_.advance(DesktopAutoVpn::kStatsWait);
    EXPECT_TRUE(outcome->has_value());
    return outcome->has_value() && (*outcome)->value ? *(*outcome)->value : std::nullopt;
  }
  // The statistics held right now, without waiting for a frame.
  std::optional<Json> statsNow() {
    auto outcome = launch(vpn_->connectionStats());
    if (!outcome->has_value()) clock_.advance(DesktopAutoVpn::kStatsWait);
    EXPECT_TRUE(outcome->has_value());
    return outcome->has_value() && (*outcome)->value ? *(*outcome)->value : std::nullopt;
  }
  static bool processGone(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0; }

  QTemporaryDir dir_;
  VirtualClock clock_;
  Json script_;
  std::unique_ptr<DesktopAutoVpn> vpn_;
  bool signedIn_ = true;
  int starts_ = 0;
  qint64 lastPid_ = 0;
  std::vector<QPointer<QProcess>> processes_;  // every fake broker started
  Hold startGate_;
};

// What a failed first connect throws: the state error's message or the
// platform error's code.
template <class T>
std::string failureOf(const testing::Outcome<T>& outcome) {
  if (auto state = testing::thrownAs<AutoVpnStateError>(outcome)) return state->what();
  if (auto platform = testing::thrownAs<PlatformException>(outcome)) return "code " + platform->code().toStdString();
  if (testing::thrownAs<AutoVpnTimeout>(outcome)) return "timeout";
  return outcome.error ? "another error" : "no error";
}

struct FailureCase {
  const char* name;
  Json script;  // after the request line was read
  std::string failure;
};

class DesktopAutoVpnFailures : public DesktopAutoVpnTest, public ::testing::WithParamInterface<FailureCase> {};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

std::string errorFrame(const Json& reason) { return Json{{"state", "error"}, {"reason", reason}}.dump() + "\n"; }

TEST_P(DesktopAutoVpnFailures, FailsTheFirstConnectAndStopsTheBroker) {
  Json script = Json::array({read()});
  for (const Json& step : GetParam().script) script.push_back(step);
  controller(script);
  const testing::Outcome<bool> outcome = started(profileWith(kRuntimeA));
  EXPECT_EQ(failureOf(outcome), GetParam().failure);
  EXPECT_EQ(status(), AutoStatus::disconnected);
  EXPECT_TRUE(runUntil([&] { return processGone(lastPid_); }, 10'000));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DesktopAutoVpnFailures,
    ::testing::Values(
        FailureCase{
            "BrokerOwnErrorLine", {write("{\"state\":\"error\"}\n"), Json{{"exit", 1}}}, "Tunnel request failed"},
        FailureCase{"EngineReason", {write(errorFrame("core_start"))}, "code engine_core_start"},
        FailureCase{"ReasonWithCapital", {write(errorFrame("Core"))}, "Tunnel request failed"},
        FailureCase{"ReasonOfOneLetter", {write(errorFrame("a"))}, "Tunnel request failed"},
        FailureCase{"ReasonOf25Letters", {write(errorFrame(std::string(25, 'a')))}, "Tunnel request failed"},
        FailureCase{
            "ReasonOf24Letters", {write(errorFrame(std::string(24, 'a')))}, "code engine_" + std::string(24, 'a')},
        FailureCase{"ReasonWithNewline", {write(errorFrame("core_start\n"))}, "Tunnel request failed"},
        FailureCase{"ReasonANumber", {write(errorFrame(5))}, "Tunnel request failed"},
        FailureCase{"Exit126", {Json{{"exit", 126}}}, "code permission"},
        FailureCase{"Exit127", {Json{{"exit", 127}}}, "code permission"},
        FailureCase{"Exit1", {Json{{"exit", 1}}}, "code tunnel"},
        FailureCase{"NotJson", {write("hello\n")}, "Invalid tunnel response"},
        FailureCase{"JsonList", {write("[1]\n")}, "Invalid tunnel response"},
        FailureCase{"MalformedUtf8", {Json{{"writeHex", "7b22ff0a"}}}, "Tunnel response unavailable"},
        FailureCase{"Disconnected", {write(kDisconnected), Json{{"exit", 0}}}, "Tunnel stopped"},
        FailureCase{
            "LinesBeforeTheExitFirst", {write(errorFrame("profile")), Json{{"exit", 1}}}, "code engine_profile"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(DesktopAutoVpnTest, TimesOutAfter90SecondsAndKillsADeafBrokerAfter12More) {
  controller(Json::array({read(), Json{{"deaf", true}}}));
  auto outcome = launch(vpn_->start(profileWith(kRuntimeA)));
  ASSERT_TRUE(waitForLines(1));
  clock_.advance(89'999ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome->has_value());
  clock_.advance(1ms);  // the reply's limit: the controller stops the broker
  ASSERT_TRUE(runUntil([&] { return recorded().value("eof", false); }, 10'000));
  EXPECT_EQ(status(), AutoStatus::disconnecting);
  clock_.advance(11'999ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(processGone(lastPid_));
  clock_.advance(1ms);
  ASSERT_TRUE(finishes(outcome));
  EXPECT_EQ(failureOf(**outcome), "timeout");
  EXPECT_EQ(status(), AutoStatus::disconnected);
  EXPECT_TRUE(runUntil([&] { return processGone(lastPid_); }, 10'000));
}

TEST_F(DesktopAutoVpnTest, WritesOneLineAStartAndAgainOnlyForANewRouteTextOrExpiry) {
  controller(Json::array(
      {read(), write(kConnected), write(trafficFrame(10)), read(), write(kConnected), read(), write(kConnected)}));
  EXPECT_FALSE(started(profileWith(kRuntimeA)).error);
  EXPECT_EQ(status(), AutoStatus::connected);
  EXPECT_EQ(lines(), (std::vector<std::string>{"{\"token\":\"aa.bb.cc\",\"adaptive\":true}\n"}));

  // Same route, text and expiry: nothing is written.
  EXPECT_FALSE(started(profileWith(kRuntimeA)).error);
  QCoreApplication::processEvents();
  EXPECT_EQ(lines().size(), 1u);

  // Only a new expiry: the line again, the statistics kept (the frame came
  // before this start's "connected").
  EXPECT_FALSE(started(profileWith(kRuntimeA, 200)).error);
  EXPECT_EQ(lines().size(), 2u);
  std::optional<Json> kept = statsNow();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["rxBytes"], 10);

  // A preferred route: written with the line.
  EXPECT_FALSE(started(profileWith(kRuntimeA, 200, "111111111111111111111111")).error);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[2], "{\"token\":\"aa.bb.cc\",\"adaptive\":true,\"preferredRoute\":\"111111111111111111111111\"}\n");
  EXPECT_EQ(starts_, 1);  // one broker for every line
}

TEST_F(DesktopAutoVpnTest, ASecondStartWhileTheFirstWaitsWritesNothing) {
  controller(Json::array({read(), Json{{"untilEof", true}}}));
  auto first = launch(vpn_->start(profileWith(kRuntimeA)));
  ASSERT_TRUE(waitForLines(1));
  EXPECT_EQ(started(profileWith(kRuntimeB)).value, false);  // returns at once, saying so
  EXPECT_EQ(started(profileWith(kRuntimeB), true).value, false);
  QCoreApplication::processEvents();
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(status(), AutoStatus::connecting);
  (void)testing::runToEnd(vpn_->stop());
  ASSERT_TRUE(finishes(first));
  EXPECT_EQ(failureOf(**first), "Connection cancelled");
  EXPECT_EQ(status(), AutoStatus::disconnected);
}

TEST_F(DesktopAutoVpnTest, WhileARefreshWaitsAnotherStartIsNotTakenAndAfterItsReplyItIs) {
  controller(Json::array({read(), write(kConnected), read(), Json{{"waitFor", dir_.filePath("go").toStdString()}},
                          write(kConnected), read(), write(kConnected), Json{{"untilEof", true}}}));
  ASSERT_EQ(started(profileWith(kRuntimeA)).value, true);
  auto refresh = launch(vpn_->start(profileWith(kRuntimeA, 300), true));
  ASSERT_TRUE(waitForLines(2));
  EXPECT_EQ(started(profileWith(kRuntimeB), true).value, false);  // a switch meanwhile
  QCoreApplication::processEvents();
  EXPECT_EQ(lines().size(), 2u);
  QFile go(dir_.filePath("go"));
  ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  go.close();
  ASSERT_TRUE(finishes(refresh));
  EXPECT_EQ((*refresh)->value, true);
  EXPECT_EQ(started(profileWith(kRuntimeB), true).value, true);
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(DesktopAutoVpnTest, OnlyIfConnectedStartsNothingWhileDisconnected) {
  controller(Json::array());
  EXPECT_EQ(started(profileWith(kRuntimeA), true).value, false);
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(status(), AutoStatus::disconnected);
}

TEST_F(DesktopAutoVpnTest, ClearsStatisticsOnConnectedOnlyForAnotherRuntime) {
  controller(Json::array({read(), write(kConnected), write(trafficFrame(1)), read(), write(kConnected), read(),
                          write(trafficFrame(3)), write(kConnected), Json{{"untilEof", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);

  // The same runtime with another text: the frame from before "connected"
  // is kept.
  AutoProfile sameRuntime(
      AutoProfile::Fields{.profile = R"({"meta":{"kaloRuntime":")" + kRuntimeA + R"("},"x":1})", .expiresAt = 100});
  ASSERT_FALSE(started(sameRuntime).error);
  std::optional<Json> kept = statsNow();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["rxBytes"], 1);

  // Another runtime: "connected" drops the frame that came before it.
  ASSERT_FALSE(started(profileWith(kRuntimeB)).error);
  EXPECT_FALSE(statsNow().has_value());
}

TEST_F(DesktopAutoVpnTest, ARefreshClearsStatisticsOnlyOnceAHintInItHasRunOut) {
  // Each later start: a frame of the running core, then "connected".
  controller(Json::array({read(), write(kConnected), read(), write(trafficFrame(2)), write(kConnected), read(),
                          write(trafficFrame(3)), write(kConnected), Json{{"untilEof", true}}}));
  const std::int64_t until = clock_.nowMs() / 1000 + 600;
  const auto withHint = [&](std::int64_t expiresAt) {
    return AutoProfile(AutoProfile::Fields{.profile = R"({"meta":{"kaloRuntime":")" + kRuntimeA +
                                                      R"(","kaloLoadHints":[{"route":"r1","until":)" +
                                                      std::to_string(until) + "}]}}",
                                           .expiresAt = expiresAt});
  };
  ASSERT_FALSE(started(withHint(100)).error);

  // The same text with a new term while the hint holds: the core stays.
  clock_.advance(599s);
  ASSERT_FALSE(started(withHint(200)).error);
  std::optional<Json> kept = statsNow();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["rxBytes"], 2);

  // Sent when the hint has run out, the engine drops it and restarts.
  clock_.advance(1s);
  ASSERT_FALSE(started(withHint(300)).error);
  EXPECT_FALSE(statsNow().has_value());
}

TEST_F(DesktopAutoVpnTest, AnErrorFrameDuringASwitchLeavesTheConnectionRunning) {
  controller(Json::array({read(), write(kConnected), read(), write(errorFrame("profile")), Json{{"untilEof", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  EXPECT_EQ(failureOf(started(profileWith(kRuntimeB))), "code engine_profile");
  EXPECT_EQ(status(), AutoStatus::connected);
  EXPECT_FALSE(recorded().value("eof", false));  // the broker's input is still open
}

TEST_F(DesktopAutoVpnTest, AStopWhileTheBrokerStartsClosesItsInputAtOnce) {
  controller(Json::array({Json{{"untilEof", true}}}));
  startGate_.close();
  auto start = launch(vpn_->start(profileWith(kRuntimeA)));
  auto stop = launch(vpn_->stop());
  ASSERT_TRUE(finishes(stop));
  startGate_.open();
  ASSERT_TRUE(finishes(start));
  EXPECT_FALSE((*start)->error);
  EXPECT_EQ(status(), AutoStatus::disconnected);
  ASSERT_TRUE(runUntil([&] { return recorded().value("eof", false); }, 10'000));
  EXPECT_TRUE(lines().empty());
}

TEST_F(DesktopAutoVpnTest, NoActiveSessionFailsTheFirstConnect) {
  signedIn_ = false;
  controller(Json::array({Json{{"untilEof", true}}}));
  EXPECT_EQ(failureOf(started(profileWith(kRuntimeA))), "No active session");
  EXPECT_EQ(status(), AutoStatus::disconnected);
  EXPECT_TRUE(runUntil([&] { return processGone(lastPid_); }, 10'000));
}

TEST_F(DesktopAutoVpnTest, HandsOutEachFrameOnceAndOnlyWhileFresh) {
  controller(Json::array({read(), write(kConnected), write(trafficFrame(1)), read(), write(trafficFrame(2)),
                          write(kConnected), Json{{"untilEof", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  std::optional<Json> first = nextStats();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["rxBytes"], 1);

  // Once only: the next call waits 1250 ms for a frame that does not come.
  auto second = launch(vpn_->connectionStats());
  clock_.advance(1249ms);
  EXPECT_FALSE(second->has_value());
  clock_.advance(1ms);
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE((*second)->value->has_value());

  // A frame 3 s old is never handed out.
  ASSERT_FALSE(started(profileWith(kRuntimeA, 300)).error);
  clock_.advance(3000ms);
  auto stale = launch(vpn_->connectionStats());
  clock_.advance(1250ms);
  ASSERT_TRUE(stale->has_value());
  EXPECT_FALSE((*stale)->value->has_value());

  // Two waiters share one wait, and a stop wakes both with none.
  auto a = launch(vpn_->connectionStats());
  auto b = launch(vpn_->connectionStats());
  EXPECT_FALSE(a->has_value() || b->has_value());
  auto stop = launch(vpn_->stop());
  EXPECT_TRUE(a->has_value() && b->has_value());
  EXPECT_FALSE((*a)->value->has_value());
  EXPECT_FALSE((*b)->value->has_value());
  ASSERT_TRUE(finishes(stop));
  EXPECT_FALSE(statsNow().has_value());  // disconnected: none at once
}

TEST_F(DesktopAutoVpnTest, ASecondStopWaitsForTheSameBrokerToEnd) {
  controller(Json::array({read(), write(kConnected), Json{{"deaf", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  auto first = launch(vpn_->stop());
  ASSERT_TRUE(runUntil([&] { return recorded().value("eof", false); }, 10'000));
  auto second = launch(vpn_->stop());
  QCoreApplication::processEvents();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(status(), AutoStatus::disconnecting);
  EXPECT_EQ(started(profileWith(kRuntimeA)).value, false);  // ignored while disconnecting
  EXPECT_EQ(starts_, 1);
  clock_.advance(12s);
  ASSERT_TRUE(finishes(first));
  ASSERT_TRUE(finishes(second));
  EXPECT_EQ(status(), AutoStatus::disconnected);
}

TEST_F(DesktopAutoVpnTest, GoingAwayClosesTheBrokerInputAtOnceAndWaitsForNothing) {
  controller(Json::array({read(), write(kConnected), Json{{"deaf", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  const auto begun = std::chrono::steady_clock::now();
  vpn_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_TRUE(runUntil([&] { return recorded().value("eof", false); }, 10'000));
  EXPECT_FALSE(processGone(lastPid_));  // left to end by itself, never killed
  ::kill(static_cast<pid_t>(lastPid_), SIGKILL);
  EXPECT_TRUE(runUntil([&] { return processGone(lastPid_); }, 10'000));
}

TEST_F(DesktopAutoVpnTest, ACallerWokenByAStopSeesTheStopAlready) {
  controller(Json::array({read(), write(kConnected), read(), Json{{"untilEof", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  // A switch waits for its reply; when the stop fails it, its caller starts
  // again at once, and so does a statistics waiter woken by the same stop.
  std::optional<AutoStatus> seenBySwitch, seenByWaiter;
  auto again = [this](std::optional<AutoStatus>& seen) -> QCoro::Task<> {
    seen = co_await vpn_->status();
    co_await vpn_->start(profileWith(kRuntimeB));
  };
  auto switching = [&]() -> QCoro::Task<> {
    try {
      co_await vpn_->start(profileWith(kRuntimeB));
    } catch (const AutoVpnStateError&) {
    }
    co_await again(seenBySwitch);
  };
  auto waiting = [&]() -> QCoro::Task<> {
    (void)co_await vpn_->connectionStats();
    co_await again(seenByWaiter);
  };
  switching();
  ASSERT_TRUE(waitForLines(2));
  waiting();
  auto stop = launch(vpn_->stop());
  EXPECT_EQ(seenBySwitch, AutoStatus::disconnecting);
  EXPECT_EQ(seenByWaiter, AutoStatus::disconnecting);
  ASSERT_TRUE(finishes(stop));
  EXPECT_EQ(status(), AutoStatus::disconnected);
  EXPECT_EQ(starts_, 1);  // no second chain beside the ending one
}

TEST_F(DesktopAutoVpnTest, GoingAwayFailsAStartThatWaitsForItsReply) {
  controller(Json::array({read(), Json{{"untilEof", true}}}));
  auto start = launch(vpn_->start(profileWith(kRuntimeA)));
  ASSERT_TRUE(waitForLines(1));
  vpn_.reset();
  ASSERT_TRUE(start->has_value());
  EXPECT_EQ(failureOf(**start), "Connection cancelled");
  EXPECT_TRUE(runUntil([&] { return processGone(lastPid_); }, 10'000));
}

TEST_F(DesktopAutoVpnTest, ReadsLinesEndedByAnyLineEndAndGoesOnAfterBadBytes) {
  // "connected" ends with a lone CR. During the switch a line of malformed
  // bytes fails the switch; the frame after it is still read.
  controller(Json::array({read(), write("{\"state\":\"connected\"}\r"), read(), Json{{"writeHex", "7bff0a"}},
                          write(trafficFrame(5)), Json{{"untilEof", true}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  EXPECT_EQ(failureOf(started(profileWith(kRuntimeB))), "Tunnel response unavailable");
  EXPECT_EQ(status(), AutoStatus::connected);
  std::optional<Json> stats = nextStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["rxBytes"], 5);
}

TEST_F(DesktopAutoVpnTest, ForgetsTheBrokerAfterDisconnectedAndStartsAFreshOne) {
  controller(Json::array({read(), write(kConnected), write(kDisconnected), Json{{"exit", 0}}}));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);
  ASSERT_TRUE(runUntil([&] { return status() == AutoStatus::disconnected; }, 10'000));
  ASSERT_FALSE(started(profileWith(kRuntimeA)).error);  // on a new broker, whose record is new
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace kalo::app

namespace kalo::app {
namespace {

// Whether the process whose id the file at `pidFile` holds has ended, within
// 10 s: it waits to be reaped, or is gone. The event loop does not run
// meanwhile.
bool brokerEnded(const QString& pidFile) {
  for (int i = 0; i < 10'000; ++i) {
    QFile file(pidFile);
    const QByteArray pid = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    if (!pid.isEmpty()) {  // written whole by one echo
      QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
      if (!stat.open(QIODevice::ReadOnly)) return true;
      const QByteArray line = stat.readAll();
      const qsizetype end = line.lastIndexOf(')');
      if (end >= 0 && line.mid(end + 2, 1) == "Z") return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A broker that fails before it reads anything, as it does when its install
// or its peer is not trusted: it writes its own error line and exits at
// once. That line is the reply to the first request, not a time-out.
TEST(DesktopAutoVpnInstalled, ABrokerThatFailsAtOnceGivesItsErrorLine) {
  QTemporaryDir dir;
  const QString broker = dir.filePath(QStringLiteral("kalo-tunnel"));
  QFile script(broker);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("#!/bin/sh\necho $$ > \"$0.pid\"\nprintf '{\"state\":\"error\"}\\n'\nexit 1\n");
  script.close();
  ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  VirtualClock clock;
  DesktopAutoVpn vpn([] { return QStringLiteral("aa.bb.cc"); }, clock,
                     [broker] { return DesktopAutoVpn::startBroker(broker); });
  auto outcome = std::make_shared<std::optional<testing::Outcome<bool>>>();
  [](QCoro::Task<bool> task, std::shared_ptr<std::optional<testing::Outcome<bool>>> out) -> QCoro::Task<> {
    *out = co_await testing::captured(std::move(task));
  }(vpn.start(profileWith(kRuntimeA)), outcome);
  // The broker has ended before the event loop runs again: the controller
  // hears of its start, its line and its exit together.
  ASSERT_TRUE(brokerEnded(broker + ".pid"));
  // No virtual time passes: a start still waiting here would end only
  // with the reply's limit, which the clock then shows.
  if (!runUntil([&] { return outcome->has_value(); }, 10'000)) {
    clock.advance(DesktopAutoVpn::kReplyLimit + DesktopAutoVpn::kExitLimit);
    runUntil([&] { return outcome->has_value(); }, 10'000);
  }
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(failureOf(**outcome), "Tunnel request failed");
  EXPECT_EQ(*testing::runToEnd(vpn.status()).value, AutoStatus::disconnected);
}

TEST(DesktopAutoVpnInstalled, AMissingBrokerFailsTheFirstConnectAtOnce) {
  // The test program's folder has no runtime/kalo-tunnel.
  ASSERT_FALSE(QFile::exists(QCoreApplication::applicationDirPath() + "/runtime/kalo-tunnel"));
  DesktopAutoVpn vpn([] { return QStringLiteral("aa.bb.cc"); }, AppClock::instance());
  auto outcome = testing::runToEnd(vpn.start(profileWith(kRuntimeA)));
  EXPECT_TRUE(testing::thrownAs<BrokerStartError>(outcome));
  EXPECT_EQ(*testing::runToEnd(vpn.status()).value, AutoStatus::disconnected);
}

}  // namespace
}  // namespace kalo::app
