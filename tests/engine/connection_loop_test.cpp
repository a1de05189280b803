/*
 * Checks which state frames the connection loop writes, and which cores it starts, for a given
 * sequence of request lines, fetch results, core outcomes and clock times. Harness runs the loop
 * on its own thread, feeds it through a pipe and turns its output frames into short tokens, while
 * the test's thread plays a list of Action closures that write input, move the fake clock or wait
 * for a known point. Those waits keep the two threads in step, so an action that causes an event
 * comes after a wait for the state the event needs. The table of LoopCase values covers the loop
 * with scripted fetches; the last tests, left out on Windows, put the real profile client in front
 * of a local HTTP service.
 */
#include "engine/connection_loop.h"

#include "common/json/strict_json.h"
#include "engine/profile_fetch.h"
#include "platform/output_stream.h"
#include "platform/pipe_pair.h"
#include "tests/engine/fakes.h"
#include "tests/support/case_name.h"
#ifndef _WIN32
#include "tests/support/standin_service.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kalo::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ScriptedCores;
using testing::ScriptedFetcher;

// Start of the fake clock. Expiries in the tests are offsets from it: at(100) is the instant
// 1700000100, which the service test below sends as expire=1700000100.
const WallTime kT0 = WallTime(std::chrono::seconds(1'700'000'000));
WallTime at(int seconds) { return kT0 + std::chrono::seconds(seconds); }

// Core configurations as the rewrite produces them; only what the restart
// decision reads matters here.
std::string config(const std::string& runtime, const std::string& outbound,
                   const std::string& revision = "0123456789abcdef01234567") {
  // The arguments are pasted in without escaping, so they must hold no quote or backslash. The
  // runtime mark decides whether a core is kept; the outbound tag just makes two configurations
  // differ as text, so a comparison of started configurations can tell them apart.
  return R"({"inbounds":[{"tag":"tun"}],"meta":{"kaloRouteRevision":")" + revision + R"(","kaloRuntime":")" + runtime +
         R"("},"outbounds":[{"tag":")" + outbound + R"("}]})";
}
const std::string kRuntimeA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRuntimeB = "bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kConfigA = config(kRuntimeA, "first");
const std::string kConfigA2 = config(kRuntimeA, "second");  // same runtime, other outbounds
const std::string kConfigB = config(kRuntimeB, "other");
// Its revision differs from that of kConfigA. When its start fails and kConfigA is recovered, a
// frame stamped with the old revision must still pass with its details, which shows that the loop
// went back to the old revision as well.
const std::string kConfigBOtherRevision = config(kRuntimeB, "other", "ffffffffffffffffffffffff");

// Without an expiry argument the profile has no end, so such a case cannot end by the clock.
ScriptedFetcher::Step profile(const std::string& configuration, std::optional<WallTime> expiry = {}) {
  return {FetchedProfile{configuration, expiry}};
}
ScriptedFetcher::Step failure(bool accessDenied = false) { return {FetchFailure{accessDenied, "failed"}}; }
// Takes the step by value and marks that copy. A held fetch lets a case act while the fetch is in
// progress; releaseFetch lets it go on, and some cases end the connection without releasing it.
ScriptedFetcher::Step held(ScriptedFetcher::Step step) {
  step.hold = true;
  return step;
}

// The line feed ends the request line. The default token has three parts between dots; the cases
// use the two-part "aa.bb" as a token that is refused with error:request.
std::string request(const std::string& token = "aa.bb.cc") { return R"({"token":")" + token + "\"}\n"; }

// Lets a test tell when the reader has handled everything written: it has
// come back for more after receiving that many bytes.
class WatchedInput final : public platform::InputStream {
 public:
  explicit WatchedInput(std::unique_ptr<platform::InputStream> inner) : inner_(std::move(inner)) {}
  // Entering read is the sign that the bytes of earlier reads are dealt with, so the total
  // received so far is published as handled before the next read. For one default request of 21
  // bytes, the first call leaves received_ at 21 and handled_ at 0; the second call sets handled_
  // to 21 and wakes the waiter.
  Status read(char* buffer, std::size_t size, std::size_t& got) override {
    {
      std::lock_guard lock(mutex_);
      handled_ = received_;
      changed_.notify_all();
    }
    // Called without the lock, as it can block until more input comes; holding mutex_ here would
    // keep waitForHandled from checking its condition or timing out.
    Status status = inner_->read(buffer, size, got);
    std::lock_guard lock(mutex_);
    received_ += got;
    return status;
  }
  // The limit is dropped, so a caller that relied on it could block for longer than it asked.
  Status readWithin(char* buffer, std::size_t size, std::size_t& got, std::chrono::milliseconds) override {
    return read(buffer, size, got);  // the reader never asks for a limit
  }
  void interrupt() override { inner_->interrupt(); }
  // Gives false if the count is not reached within 5 seconds of real time, so a reader that hangs
  // fails the test instead of stalling it.
  bool waitForHandled(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return handled_ >= bytes; });
  }

 private:
  std::unique_ptr<platform::InputStream> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  std::size_t handled_ = 0;
};

// Runs the loop on its own thread over a pipe, and records its frames as
// short tokens: the state, "error:<reason>", or "traffic:<rxBytes>:<revision>".
class Harness {
 public:
  // `realFetcher`, when given, serves the fetches in place of the script.
  Harness(std::vector<ScriptedFetcher::Step> fetches, std::vector<ScriptedCores::Outcome> starts,
          ProfileFetcher* realFetcher = nullptr)
      : fetcher(std::move(fetches)), cores(std::move(starts)) {
    std::optional<platform::PipePair> pipe = platform::makePipe();
    EXPECT_TRUE(pipe);
    if (pipe) {
      readEnd_ = std::move(pipe->read);
      writeEnd_ = std::move(pipe->write);
    }
    // The stream is built on readEnd_, which therefore has to stay open until the loop's thread
    // has been joined.
    input_ = std::make_unique<WatchedInput>(platform::inputStreamFrom(readEnd_));
    // Started in the constructor's body rather than the initializer list: mutex_, changed_ and
    // frames_ are declared after loop_, and record uses them from this thread, so they must exist
    // first.
    loop_ = std::thread([this, realFetcher] {
      FrameWriter writer([this](std::string_view line) { record(line); });
      runWithFetcher(root, *input_, writer, realFetcher ? *realFetcher : fetcher, cores);
    });
  }
  ~Harness() {
    // The order matters. Closing the write end gives a loop that still reads its end of input, the
    // join then waits for it, and after that the read end can go. This also covers a test that
    // returned early on a failed assertion, where destroying a joinable std::thread would
    // terminate the program.
    closeInput();
    if (loop_.joinable()) loop_.join();
    readEnd_.reset();
  }

  void write(const std::string& bytes) {
    ASSERT_TRUE(platform::writeAll(writeEnd_, bytes));
    // Counts the bytes for waitForReader, which compares this total with what the reader has
    // handled since the start.
    written_ += bytes.size();
  }
  void closeInput() { writeEnd_.reset(); }
  // Waits (real time, bounded) until `n` frames have been written.
  void waitForFrames(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count covers all frames since the start, not those since the last wait: frames(3) after
    // frames(1) waits for two more. A failed ASSERT leaves just this function, so the caller has
    // to check for a fatal failure itself.
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return frames_.size() >= n; }))
        << "only " << frames_.size() << " frames: " << ::testing::PrintToString(frames_);
  }
  // Waits until the reader has handled everything written so far.
  void waitForReader() { ASSERT_TRUE(input_->waitForHandled(written_)); }
  // Joins without closing the input, so the loop must already have a reason to end; otherwise this
  // blocks with no time limit.
  void finish() {
    if (loop_.joinable()) loop_.join();
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // The real fetcher checks expiries against this clock too.
  FakeClock clock{kT0};
  // Built from clock, so it must stay declared after it. Cancelling this context is how the tests
  // interrupt the loop from outside.
  std::shared_ptr<Context> root = Context::root(clock);
  ScriptedFetcher fetcher;
  ScriptedCores cores;

 private:
  // Runs on the thread that writes the frame. A traffic frame with 7 received bytes, a revision
  // and both optional fields becomes "traffic:7:0123456789abcdef01234567:native:load"; an error
  // frame without a reason becomes "error:".
  void record(std::string_view line) {
    EXPECT_TRUE(line.ends_with('\n'));
    auto frame = json::parseStrict(line);
    ASSERT_TRUE(frame) << line;
    std::string token = (*frame)["state"];
    if (token == "error") token += ":" + frame->value("reason", std::string());
    if (token == "traffic") {
      // The two suffixes record that a field is present, not its value. A frame whose route detail
      // was removed shows up as a token without them.
      token += ":" + std::to_string((*frame)["stats"]["rxBytes"].get<long long>()) + ":" +
               (*frame)["stats"].value("routeRevision", std::string()) +
               ((*frame)["stats"].contains("nativeTime") ? ":native" : "") +
               ((*frame)["stats"].contains("loadEvents") ? ":load" : "");
    }
    // The lock covers just the list and the wake-up; parsing is done before it, on data no other
    // thread sees.
    std::lock_guard lock(mutex_);
    frames_.push_back(token);
    changed_.notify_all();
  }

  platform::Handle readEnd_;
  platform::Handle writeEnd_;
  std::size_t written_ = 0;
  std::unique_ptr<WatchedInput> input_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
};

using Action = std::function<void(Harness&)>;

// Actions capture by value, because they are stored in the case table and run long after the
// arguments of this call are gone.
Action write(const std::string& bytes) {
  return [=](Harness& h) { h.write(bytes); };
}
Action closeInput() {
  return [](Harness& h) { h.closeInput(); };
}
Action frames(std::size_t n) {
  return [=](Harness& h) { h.waitForFrames(n); };
}
// Sets a time counted from kT0 and does not add to the current one: clockAt(99) followed by
// clockAt(100) moves the clock by one second.
Action clockAt(int seconds) {
  return [=](Harness& h) { h.clock.set(at(seconds)); };
}
// Ends the newest core from outside the loop, as if it had stopped by itself; the loop is expected
// to report error:core_stopped.
Action endCore() {
  return [](Harness& h) {
    auto core = h.cores.latest();
    ASSERT_TRUE(core) << "no core started";
    core->end();
  };
}
Action interrupt() {
  return [](Harness& h) { h.root->cancel(); };
}
// Needed before an action meant to hit a running fetch. Without it the clock could move or the
// input could end before the loop had begun the fetch, and the case would test another path.
Action fetchUnderWay() {
  return [](Harness& h) { ASSERT_TRUE(h.fetcher.waitForFetch()); };
}
// The recovery start follows the error frame, so frames alone cannot tell
// when the recovered core exists.
Action starts(std::size_t n) {
  return [=](Harness& h) { ASSERT_TRUE(h.cores.waitForStarts(n)); };
}
// A dropped frame leaves no token to wait for. Waiting until the core's frame was taken makes sure
// the loop judged it before the next one is pushed.
Action framesTaken(int n) {
  return [=](Harness& h) {
    auto core = h.cores.latest();
    ASSERT_TRUE(core) << "no core started";
    ASSERT_TRUE(core->waitForTaken(n));
  };
}
// Runs `action` on the loop's thread when start number `index` (from 0)
// begins; with `untilEnded`, that start then waits for its context to end.
Action duringStart(std::size_t index, Action action, bool untilEnded = false) {
  // Has to come before the request that causes the start, since it just registers a hook. The hook
  // keeps a reference to the harness, which owns the cores that hold it.
  return [=](Harness& h) {
    h.cores.onStart([&h, index, action, untilEnded](std::size_t i, Context& ctx) {
      if (i != index) return;
      action(h);
      // Polls about 5000 times for 1 ms, so a context that is not cancelled fails the case by its
      // frames rather than hanging it.
      for (int waited = 0; untilEnded && !ctx.cancelled() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(1ms);
      }
    });
  };
}
// Used before a held fetch is released, so that the lines written meanwhile have all been read: of
// "two.b.b" and "three.c.c" the next fetch then takes the last.
Action readerCaughtUp() {
  return [](Harness& h) { h.waitForReader(); };
}
Action releaseFetch() {
  return [](Harness& h) { h.fetcher.release(); };
}
// A statistics frame of the newest core, read `ageMs` ago, stamped with `revision`.
Action pushFrame(std::int64_t rxBytes, int ageMs = 0, const std::string& revision = "0123456789abcdef01234567") {
  // Sets a native time and a load event so that the recorded token shows whether the loop kept or
  // removed them.
  return [=](Harness& h) {
    protocol::TrafficFrame frame;
    frame.epoch = "e";
    frame.rxBytes = rxBytes;
    frame.nativeTime = 1;
    frame.routeRevision = revision;
    protocol::LoadEvent event;
    event.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    event.outcome = "failed";
    frame.loadEvents.push_back(event);
    auto core = h.cores.latest();
    ASSERT_TRUE(core) << "no core started";
    // The age is taken off the fake steady clock, so no real time has to pass. The cases fix the
    // limit: a frame 3000 ms old is dropped and one 2999 ms old is written.
    core->push({frame, h.clock.steadyNow() - std::chrono::milliseconds(ageMs)});
  };
}

// The end of input ends the connection before anything still waiting, so
// the actions wait for the frames they expect before the input is closed.
struct LoopCase {
  std::string name;
  std::vector<ScriptedFetcher::Step> fetches;
  // One outcome for each scripted start, in order: kStarts for success, a string for the reason it
  // fails, kHold for a start that waits to be cancelled. Cases that leave the list empty still
  // expect their cores to start.
  std::vector<ScriptedCores::Outcome> starts;
  std::vector<Action> actions;  // the input is closed after them
  std::vector<std::string> expected;
  // An empty list here or in expectedFetchTokens skips the comparison, so a case cannot use it to
  // state that nothing was started or fetched.
  std::vector<std::string> expectedStarts = {};
  std::vector<std::string> expectedFetchTokens = {};
};

// GoogleTest finds this by its name and argument types and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(ConnectionLoopTest, WritesTheFramesOfTheConnection) {
  const LoopCase& c = GetParam();
  Harness h(c.fetches, c.starts);
  for (const Action& action : c.actions) {
    action(h);
    // An ASSERT inside an action returns from that action alone. Without this check the remaining
    // actions would run on a broken state and each could wait out its time limit.
    if (::testing::Test::HasFatalFailure()) return;
  }
  h.closeInput();
  // Joined before the frames are compared, so an unexpected frame written late is seen too.
  h.finish();
  EXPECT_EQ(h.frames(), c.expected);
  if (!c.expectedStarts.empty()) {
    EXPECT_EQ(h.cores.started(), c.expectedStarts);
  }
  if (!c.expectedFetchTokens.empty()) {
    EXPECT_EQ(h.fetcher.tokens(), c.expectedFetchTokens);
  }
  // Looks at the newest core, if there was one; the end of a replaced core is checked in a test of
  // its own below.
  if (auto core = h.cores.latest()) {
    EXPECT_TRUE(core->ended()) << "a core was left running";
  }
}

const std::optional<std::string> kStarts = std::nullopt;

// Expiry counts as passed at its exact instant: at(0) is refused at kT0, while at(100) still lets
// a frame through at 99 and ends the connection at 100. In
// SameRuntimeKeepsTheCoreAndFollowsTheNewExpiry the second profile moves the expiry from 100 to
// 200 without a restart, so the frame pushed at 150 is written, the clock at 200 ends the
// connection and kConfigA is the sole start. In FailedStartRecoversThePreviousConfiguration the
// old expiry comes back with the old configuration, so the connection ends at 100, not 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionLoopTest,
    ::testing::Values(
        LoopCase{"EmptyLine", {}, {}, {write("\n")}, {"error:request", "disconnected"}},
        LoopCase{"LineOfBlanks", {}, {}, {write("  \t\r\n")}, {"error:request", "disconnected"}},
        LoopCase{"EndOfInputBeforeAnyRequest", {}, {}, {}, {"disconnected"}},
        LoopCase{
            "UnterminatedLastLineIsALine", {}, {}, {write(R"({"token":"aa.bb"})")}, {"error:request", "disconnected"}},
        LoopCase{"CarriageReturnLineEnd",
                 {profile(kConfigA)},
                 {},
                 {write("{\"token\":\"aa.bb.cc\"}\r\n"), frames(1)},
                 {"connected", "disconnected"}},
        LoopCase{"OverlongLine", {}, {}, {write(std::string(81920, ' '))}, {"error:request", "disconnected"}},
        LoopCase{"RefusedLineWhileConnected",
                 {profile(kConfigA)},
                 {},
                 {write(request()), frames(1), write("{\"token\":\"aa.bb\"}\n"), frames(3)},
                 {"connected", "error:request", "disconnected"}},
        LoopCase{"SameRuntimeKeepsTheCoreAndFollowsTheNewExpiry",
                 {profile(kConfigA, at(100)), profile(kConfigA2, at(200))},
                 {},
                 {write(request()), frames(1), write(request()), frames(2), clockAt(150), pushFrame(7), frames(3),
                  clockAt(200), frames(4)},
                 {"connected", "connected", "traffic:7:0123456789abcdef01234567:native:load", "disconnected"},
                 {kConfigA}},
        LoopCase{"ChangedRuntimeRestartsTheCore",
                 {profile(kConfigA), profile(kConfigB)},
                 {},
                 {write(request()), frames(1), write(request()), frames(2)},
                 {"connected", "connected", "disconnected"},
                 {kConfigA, kConfigB}},
        LoopCase{
            "FetchFailsWithoutCore", {failure()}, {}, {write(request()), frames(2)}, {"error:profile", "disconnected"}},
        LoopCase{"FetchFailsWhileCoreRuns",
                 {profile(kConfigA), failure()},
                 {},
                 {write(request()), frames(1), write(request()), frames(2), pushFrame(3), frames(3)},
                 {"connected", "error:profile", "traffic:3:0123456789abcdef01234567:native:load", "disconnected"}},
        LoopCase{"AccessDeniedWhileCoreRuns",
                 {profile(kConfigA), failure(true)},
                 {},
                 {write(request()), frames(1), write(request()), frames(3)},
                 {"connected", "error:profile", "disconnected"}},
        LoopCase{"AccessDeniedWithoutCore",
                 {failure(true)},
                 {},
                 {write(request()), frames(2)},
                 {"error:profile", "disconnected"}},
        LoopCase{"ExpiredProfile",
                 {profile(kConfigA, at(-1))},
                 {},
                 {write(request()), frames(2)},
                 {"error:expired", "disconnected"}},
        LoopCase{"ExpiryExactlyNowIsExpired",
                 {profile(kConfigA, at(0))},
                 {},
                 {write(request()), frames(2)},
                 {"error:expired", "disconnected"}},
        LoopCase{"ExpiredProfileWhileCoreRuns",
                 {profile(kConfigA), profile(kConfigA2, at(-5))},
                 {},
                 {write(request()), frames(1), write(request()), frames(3)},
                 {"connected", "error:expired", "disconnected"}},
        LoopCase{"ExpiryPassesWhileConnected",
                 {profile(kConfigA, at(100))},
                 {},
                 {write(request()), frames(1), clockAt(99), pushFrame(1), frames(2), clockAt(100), frames(3)},
                 {"connected", "traffic:1:0123456789abcdef01234567:native:load", "disconnected"}},
        LoopCase{"CurrentExpiryPassesDuringAFetch",
                 {profile(kConfigA, at(100)), held(profile(kConfigA2))},
                 {},
                 {write(request()), frames(1), write(request()), fetchUnderWay(), clockAt(100), frames(2)},
                 {"connected", "disconnected"}},
        LoopCase{"FailedStartRecoversThePreviousConfiguration",
                 {profile(kConfigA, at(100)), profile(kConfigBOtherRevision, at(500))},
                 {kStarts, "core_tun", kStarts},
                 {write(request()), frames(1), write(request()), frames(2), starts(3), pushFrame(9), frames(3),
                  clockAt(100), frames(4)},
                 {"connected", "error:core_tun", "traffic:9:0123456789abcdef01234567:native:load", "disconnected"},
                 {kConfigA, kConfigBOtherRevision, kConfigA}},
        LoopCase{"FailedStartAfterTheCurrentExpiryPassed",
                 {profile(kConfigA, at(100)), profile(kConfigB, at(500))},
                 {kStarts, "core_tun"},
                 {duringStart(1, clockAt(100)), write(request()), frames(1), write(request()), frames(3)},
                 {"connected", "error:core_tun", "disconnected"},
                 {kConfigA, kConfigB}},
        LoopCase{"FailedStartAfterTheInputEnded",
                 {profile(kConfigA), profile(kConfigB)},
                 {kStarts, "core_tun"},
                 {duringStart(1, closeInput(), true), write(request()), frames(1), write(request()), frames(3)},
                 {"connected", "error:core_tun", "disconnected"},
                 {kConfigA, kConfigB}},
        LoopCase{"StartCancelledByTheEndOfInput",
                 {profile(kConfigA)},
                 {ScriptedCores::kHold},
                 {write(request()), starts(1), closeInput(), frames(2)},
                 {"error:core_start", "disconnected"}},
        LoopCase{"StartCancelledByARefusedLine",
                 {profile(kConfigA)},
                 {ScriptedCores::kHold},
                 {write(request()), starts(1), write("[]\n"), frames(3)},
                 {"error:core_start", "error:request", "disconnected"}},
        LoopCase{"StartEndsAtTheNewExpiry",
                 {profile(kConfigA, at(50))},
                 {ScriptedCores::kHold},
                 {write(request()), starts(1), clockAt(50), frames(2)},
                 {"error:core_start", "disconnected"}},
        LoopCase{"FailedStartAndFailedRecovery",
                 {profile(kConfigA), profile(kConfigB)},
                 {kStarts, "core_tun", "adapter_timeout"},
                 {write(request()), frames(1), write(request()), frames(3)},
                 {"connected", "error:core_tun", "disconnected"},
                 {kConfigA, kConfigB, kConfigA}},
        LoopCase{"FailedFirstStartWithoutReason",
                 {profile(kConfigA)},
                 {""},
                 {write(request()), frames(2)},
                 {"error:core_start", "disconnected"}},
        LoopCase{"SeveralRequestsDuringOneFetch",
                 {held(profile(kConfigA)), profile(kConfigA2)},
                 {},
                 {write(request("one.a.a")), fetchUnderWay(), write(request("two.b.b")), write(request("three.c.c")),
                  readerCaughtUp(), releaseFetch(), frames(2)},
                 {"connected", "connected", "disconnected"},
                 {kConfigA},
                 {"one.a.a", "three.c.c"}},
        LoopCase{"EndOfInputDuringAFetch",
                 {held(profile(kConfigA))},
                 {},
                 {write(request()), fetchUnderWay(), closeInput(), frames(1)},
                 {"disconnected"}},
        LoopCase{"CoreEnds",
                 {profile(kConfigA)},
                 {},
                 {write(request()), frames(1), endCore(), frames(3)},
                 {"connected", "error:core_stopped", "disconnected"}},
        LoopCase{"CoreEndsDuringASameRuntimeFetch",
                 {profile(kConfigA), held(profile(kConfigA2))},
                 {},
                 // The fetched configuration is accepted first; the core's end
                 // is the next event.
                 {write(request()), frames(1), write(request()), fetchUnderWay(), endCore(), releaseFetch(), frames(4)},
                 {"connected", "connected", "error:core_stopped", "disconnected"},
                 {kConfigA}},
        LoopCase{"Interrupt",
                 {profile(kConfigA)},
                 {},
                 {write(request()), frames(1), interrupt(), frames(2)},
                 {"connected", "disconnected"}},
        LoopCase{"StaleFrameIsDropped",
                 {profile(kConfigA)},
                 {},
                 {write(request()), frames(1), pushFrame(1, 3000), framesTaken(1), pushFrame(2, 2999), frames(2)},
                 {"connected", "traffic:2:0123456789abcdef01234567:native:load", "disconnected"}},
        LoopCase{"FrameOfAnOlderRevisionLosesItsRouteDetail",
                 {profile(kConfigA), profile(config(kRuntimeA, "first", "ffffffffffffffffffffffff"))},
                 {},
                 {write(request()), frames(1), write(request()), frames(2), pushFrame(5), frames(3)},
                 {"connected", "connected", "traffic:5:ffffffffffffffffffffffff", "disconnected"},
                 {kConfigA}}),
    testing_support::CaseName());

TEST(ConnectionLoop, StopsTheOldCoreBeforeStartingAChangedConfiguration) {
  Harness h({profile(kConfigA), profile(kConfigB)}, {});
  // Atomic because the start hook sets it on the loop's thread while the test's thread owns it.
  std::atomic<bool> oldCoreEnded{false};
  h.cores.onStart([&](std::size_t i, Context&) {
    // Start number 1 is the changed configuration. If it began before the old core had ended, the
    // flag would stay false.
    if (i == 1) oldCoreEnded = h.cores.all()[0]->ended();
  });
  h.write(request());
  h.waitForFrames(1);
  h.write(request());
  h.waitForFrames(2);
  h.closeInput();
  h.finish();
  EXPECT_TRUE(oldCoreEnded);
  // Exactly one stop for each core: the first at the restart, the second when the input ends.
  EXPECT_EQ(h.cores.all()[0]->stops, 1);
  EXPECT_EQ(h.cores.all()[1]->stops, 1);
}

#ifndef _WIN32
// With the stand-in service, a Qt server: of the Linux build only.

// A healthy API host that serves a small Auto profile with `userinfo`.
void serveAutoProfile(testing_support::StandinService& service, const std::string& userinfo) {
  service.healthy();
  // The headers are a list of name and value pairs, hence the nested arrays. The inbounds are left
  // empty on purpose of the check below that the rewrite supplies its own.
  service.rule({{"path", "/v1/subscription/auto"},
                {"headers", nlohmann::json::array({nlohmann::json::array({"Subscription-Userinfo", userinfo})})},
                {"body", R"({"outbounds":[{"tag":"r1"}],"routing":{"rules":[]},"inbounds":[],)"
                         R"("dns":{"servers":["1.1.1.1"]}})"}});
}

TEST(ConnectionLoopWithService, FetchesRewritesAndStartsTheProfile) {
  ApiHosts hosts = ApiHosts::builtIn();
  // Sends the API host's name to a loopback address, so the client's requests reach the local
  // service.
  testing_support::StandinService service({{hosts.apiHost, "127.0.0.2"}});
  serveAutoProfile(service, "expire=1700000100");
  // Keeps a pointer to the service's routing, so the service is declared first and outlives the
  // client.
  ProfileClient client(OriginTransport(hosts, &service.routing()));
  // Both scripts are empty: the client does the fetching, and the start needs no scripted outcome.
  Harness h({}, {}, &client);
  h.write(request());
  h.waitForFrames(1);
  // The token is now refused: a running connection ends.
  service.rule({{"path", "/v1/subscription/auto"}, {"status", 401}});
  // The second fetch meets the 401 rule, which counts as access denied and so ends a connection
  // that an ordinary failed fetch would leave running.
  h.write(request());
  h.waitForFrames(3);
  // Can join with the input still open, because the refusal ends the loop by itself.
  h.finish();
  EXPECT_EQ(h.frames(), (std::vector<std::string>{"connected", "error:profile", "disconnected"}));
  ASSERT_EQ(h.cores.started().size(), 1u);
  // The served profile has no inbounds, so the adapter name in the started configuration shows
  // that the rewrite ran between fetch and start.
  EXPECT_NE(h.cores.started()[0].find("\"name\":\"kalozuna0\""), std::string::npos);
}

TEST(ConnectionLoopWithService, EndsOnAnExpiredProfile) {
  ApiHosts hosts = ApiHosts::builtIn();
  testing_support::StandinService service({{hosts.apiHost, "127.0.0.2"}});
  // One second before the harness clock, so the profile is expired on arrival.
  serveAutoProfile(service, "expire=1699999999");
  ProfileClient client(OriginTransport(hosts, &service.routing()));
  Harness h({}, {}, &client);  // its clock reads 1700000000
  h.write(request());
  h.waitForFrames(2);
  h.finish();
  EXPECT_EQ(h.frames(), (std::vector<std::string>{"error:expired", "disconnected"}));
  // The expiry is checked before a core is started, so none may appear here.
  EXPECT_TRUE(h.cores.started().empty());
}
#endif

}  // namespace
}  // namespace kalo::engine
