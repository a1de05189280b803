#include "engine/core_process.h"

#include "engine/traffic_stream.h"
#include "platform/network_adapter.h"
#include "platform/output_stream.h"
#include "platform/pipe_pair.h"
#include "tests/engine/fakes.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kalo::engine {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

#ifndef _WIN32
// The state letter of a process from /proc (R, S, Z, ...), or NUL when there
// is no such process.
char processState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "12 (a) b) S 1" the last ')' is the one before " S", and two bytes further on
  // is the state letter.
  const std::size_t close = stat.rfind(')');
  // A missing process leaves the text empty, so the search gives npos and the result is NUL. The
  // length check covers text that stops right after the name.
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}
#endif

TEST(ClassifyCoreLine, MapsEachReasonByItsPhrases) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // A cause alone is not enough: "error: Access is denied." gives core_denied, while "access is
  // denied" gives nothing because no word of failure goes with it. The rows also pin that case
  // does not matter and that the misspelt "falied" counts as failure.
  for (const Case& c : std::vector<Case>{
           {"Failed to set DNS: resolvectl not found", "core_dns"},
           {"error: cannot set interface address 10.67.0.1", "core_address"},
           {"FAILED: netlink message refused", "core_route"},
           {"error: default route not found", "core_outbound"},
           {"falied to set interface options", "core_outbound"},
           {"failed to open /dev/net/tun", "core_tun"},
           {"listen failed: address already in use", "core_port"},
           {"error loading geosite.dat", "core_geodata"},
           {"error: Access is denied.", "core_denied"},
           {"Failed to load config files", "core_config"},
           {"panic: runtime error: index out of range", "core_exit"},
           {"core failed to start", "core_exit"},
           {"access is denied", ""},
           {"address already in use", ""},
           {"warning: something odd", ""},
           {"failed to set interface; address already in use", "core_outbound"},  // row 4 precedes row 6
           {"error: system dns and netlink", "core_dns"},                         // the first row wins
       }) {
    EXPECT_EQ(classifyCoreLine(c.line), c.reason) << c.line;
  }
}

// core_exit is the general reason: it fills an empty slot but does not replace a specific one.
// Specific reasons replace each other, so after core_config a second panic changes nothing, while
// the port message moves the reason to core_port.
TEST(CoreFailure, KeepsTheLatestSpecificReason) {
  CoreFailure failure;
  failure.note("all fine");
  EXPECT_EQ(failure.reason(), "");
  failure.note("panic: oops");
  EXPECT_EQ(failure.reason(), "core_exit");
  failure.note("failed to load config");
  EXPECT_EQ(failure.reason(), "core_config");
  failure.note("panic: again");
  EXPECT_EQ(failure.reason(), "core_config");
  failure.note("error: address already in use");
  EXPECT_EQ(failure.reason(), "core_port");
}

TEST(LineWriter, CutsAtLineEndsAndFlushesLongRuns) {
  std::vector<std::string> lines;
  LineWriter writer([&](std::string_view line) { lines.emplace_back(line); });
  writer.write("one\ntw");
  writer.write("o\n\nthree");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", ""}));
  // "three" was left pending by the write before, so 5 + 4094 = 4099 bytes go out as one piece
  // without waiting for a line end.
  writer.write(std::string(4094, 'x'));  // 4099 pending: more than 4096
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "three" + std::string(4094, 'x'));
  // The long run has already been handed on, so this line end closes an empty line and gives an
  // empty piece of its own.
  writer.write("\n");
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "");

  writer.write(std::string(4096, 'y'));  // exactly 4096 pending: kept
  EXPECT_EQ(lines.size(), 5u);
  // The byte that crosses the limit goes out with the rest: one piece of 4097 bytes, not 4096 with
  // "z" left pending.
  writer.write("z");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], std::string(4096, 'y') + "z");
}

// Feeds bytes to scanTraffic through a pipe.
struct ScanResult {
  // Holds one frame at most, because the slot is emptied once, after the scan is over.
  std::vector<ObservedFrame> frames;  // what the loop would have taken at the end
  std::vector<std::string> lines;
  // Counts the slot's callbacks, so it can exceed the number of frames when a newer frame has
  // replaced an older one.
  int wakes = 0;
};

ScanResult scan(const std::string& bytes, const std::string& revision = "0123456789abcdef01234567") {
  std::optional<platform::PipePair> pipe = platform::makePipe();
  EXPECT_TRUE(pipe);
  // EXPECT is used above with a return here because ASSERT works only in functions that return
  // void.
  if (!pipe) return {};
  // Writing needs its own thread: a pipe holds a limited amount, and the inputs of over 131072
  // bytes could block the writer until the scan reads. Closing the write end afterwards is what
  // gives the scan its end of input; without it the scan would wait for more.
  std::thread writer([&] {
    platform::writeAll(pipe->write, bytes);
    pipe->write.reset();
  });
  ScanResult result;
  FrameSlot slot([&] { ++result.wakes; });
  auto input = platform::inputStreamFrom(pipe->read);
  scanTraffic(*input, revision, slot, {[&](std::string_view line) { result.lines.emplace_back(line); }},
              Clock::system());
  writer.join();
  if (auto frame = slot.take()) result.frames.push_back(std::move(*frame));
  return result;
}

// The extra text goes in just before the closing brace, so it must begin with a comma. The line
// carries a revision of its own so that a test can tell whether the scan replaced it.
std::string statsLine(int rx, const std::string& extra = "") {
  return "@kalo-stats {\"epoch\":\"e\",\"rxBytes\":" + std::to_string(rx) +
         ",\"txBytes\":1,\"routes\":[],\"routeRevision\":\"from-the-core\"" + extra + "}\n";
}

TEST(ScanTraffic, KeepsTheNewestFrameStampedWithTheConfigurationRevision) {
  ScanResult r = scan(statsLine(1) + "plain line\n" + statsLine(2));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].frame.rxBytes, 2);
  EXPECT_EQ(r.frames[0].frame.routeRevision, "0123456789abcdef01234567");
  // Both frames woke the loop, though the second replaced the first before anything was taken.
  EXPECT_EQ(r.wakes, 2);
  // Observers get the line with its LF, unlike the pieces that LineWriter hands on.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"plain line\n"}));
  EXPECT_EQ(scan(statsLine(3), "").frames[0].frame.routeRevision, "");
}

TEST(ScanTraffic, SkipsALineTooLongForTheBufferAndReadsTheNext) {
  // The padding alone is as long as the limit, so the statistics line around it is over. Neither
  // it nor the run of 200000 bytes may reach the observers or wake the loop; the single wake comes
  // from the last line.
  const std::string filler = ",\"pad\":\"" + std::string(131072, 'p') + "\"";
  ScanResult r = scan(statsLine(1, filler) + std::string(200000, 'z') + "\n" + statsLine(7));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].frame.rxBytes, 7);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.wakes, 1);

  // A line of exactly 131072 bytes with its LF still fits.
  std::string line = statsLine(9);
  // The text goes in before the closing "}" and LF, hence size - 2. The key, its punctuation and
  // the closing quote take 9 bytes, so that many are taken off the padding to land on 131072.
  line.insert(line.size() - 2, ",\"pad\":\"" + std::string(131072 - line.size() - 9, 'p') + "\"");
  ASSERT_EQ(line.size(), 131072u);
  EXPECT_EQ(scan(line).frames.size(), 1u);
  // Three bytes from the end is just inside the closing quote. The line stays valid JSON and grows
  // to 131073 bytes, so only its length can be the cause of the missing frame.
  line.insert(line.size() - 3, "p");
  EXPECT_EQ(scan(line).frames.size(), 0u);
}

TEST(ScanTraffic, SendsOtherLinesToTheObserversAndIgnoresAnUnterminatedLast) {
  // The prefix includes its trailing space, so the first two lines are ordinary ones. The third
  // has no LF when the input ends and is dropped, not passed on in part.
  ScanResult r = scan("@kalo-stats{\"epoch\":\"e\"}\n@kalo-statsX\nbad " + statsLine(1).substr(0, 20));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"@kalo-stats{\"epoch\":\"e\"}\n", "@kalo-statsX\n"}));
  EXPECT_TRUE(r.frames.empty());
  // This line has the full prefix and an LF but is not valid JSON, so it gives no frame.
  EXPECT_TRUE(scan("@kalo-stats {\"epoch\": broken\n").frames.empty());
}

#ifndef _WIN32
// With the stand-in core, a program of the Linux build only.

// The stand-in core in the build tree's runtime folder, its adapter a marker
// file that the launcher's readiness check looks for.
class CoreLauncherTest : public ::testing::Test {
 protected:
  CoreLauncherTest() {
    char pattern[] = "/tmp/kalo-core-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    marker_ = dir_ + "/adapter-up";
    record_ = dir_ + "/record.json";
  }
  ~CoreLauncherTest() override { fs::remove_all(dir_); }

  // The scenario travels in the settings of the second outbound, and tests that edit the text
  // afterwards rely on that index. Both file paths are set here, over whatever the caller gave.
  // The revision under "meta" is the one that frames are expected to carry.
  std::string configuration(Json scenario) {
    scenario["adapterFile"] = marker_;
    scenario["recordFile"] = record_;
    return Json{{"inbounds", Json::array()},
                {"meta", {{"kaloRouteRevision", "0123456789abcdef01234567"}}},
                {"outbounds",
                 Json::array({{{"tag", "r1"}}, {{"tag", "standin-scenario"}, {"settings", {{"standin", scenario}}}}})}}
        .dump();
  }

  // Waits (real time) until the launched core has written its record.
  bool coreRunning() {
    // Gives up after 1000 waits of 5 ms, about five seconds, so a core that never starts fails the
    // test instead of hanging it.
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(5ms);
    return fs::exists(record_);
  }

  // The timings begin with the spacing of the polls and the limit for the adapter to come up. The
  // default readiness check captures this fixture, so the launcher must not outlive it.
  CoreLauncher launcher(CoreTimings timings = {130ms, 3s, 2s}, std::function<bool()> ready = {}) {
    CoreLauncher::Options options;
    options.folder = KALO_RUNTIME_DIR;
    options.timings = timings;
    options.adapterReady = ready ? ready : [this] { return fs::exists(marker_); };
    return CoreLauncher(options);
  }

  Json record() {
    std::ifstream in(record_);
    // Exceptions are off: a missing or half-written record gives a discarded value, not a throw.
    // The core adds to its record as it receives signals, so read it again after a stop.
    return Json::parse(in, nullptr, false);
  }
  std::string reasonOf(const CoreStart& start) {
    // An empty reason is a real outcome, as for a cancelled start, so success needs a text of its
    // own.
    return std::holds_alternative<CoreStartFailure>(start) ? std::get<CoreStartFailure>(start).reason : "(started)";
  }

  std::shared_ptr<Context> root_ = Context::root(Clock::system());
  std::string dir_, marker_, record_;
  // Atomic because tests read it while the core is running and wakes may come from another thread.
  std::atomic<int> wakes_{0};
  std::function<void()> wake_ = [this] { ++wakes_; };
};

TEST_F(CoreLauncherTest, StartsTheCoreAsItExpectsAndStopsItWithABreak) {
  CoreLauncher cores = launcher();
  const std::string config = configuration({{"statsIntervalMs", 100}});
  // The engine runs with SIGINT blocked and may ignore others; none of that
  // may reach the core, or it could not be stopped with a break.
  sigset_t blocked, before;
  // A child keeps the signal mask and the ignored signals of its parent across exec, so both are
  // set up here for the launcher to undo.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
  auto begun = std::chrono::steady_clock::now();
  CoreStart start = cores.start(*root_, config, wake_);
  ::sigaction(SIGHUP, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The mask and the SIGHUP action are put back before this check, because a failed ASSERT leaves
  // the test at once and would carry them into later tests.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCore>>(start)) << reasonOf(start);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 260ms);  // two polls at the earliest
  auto& core = std::get<std::unique_ptr<RunningCore>>(start);

  Json r = record();
  const std::string folder = fs::canonical(KALO_RUNTIME_DIR).string();
  EXPECT_EQ(r["argv"],
            Json::array({std::string(KALO_RUNTIME_DIR) + "/xray", "run", "-format", "json", "-config", "stdin:"}));
  // The whole list is compared, so a variable leaking in from the test's own environment would
  // fail here.
  EXPECT_EQ(r["environment"],
            Json::array({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=/tmp", "TEMP=/tmp", "TMP=/tmp",
                         "XRAY_LOCATION_ASSET=" + std::string(KALO_RUNTIME_DIR), "KALO_APP_STATS_STREAM=1"}));
  EXPECT_EQ(fs::canonical(r["workingDirectory"].get<std::string>()).string(), folder);
  EXPECT_EQ(r["configuration"], config);
  // The core leads its own process group, so a signal sent to that group does not reach the
  // engine.
  EXPECT_EQ(r["processGroup"], r["pid"]);
  EXPECT_EQ(r["blockedSignals"], "0000000000000000");
  // Signals 1-31; glibc itself leaves its two internal signals (32, 33) ignored.
  EXPECT_EQ(std::stoull(r["ignoredSignals"].get<std::string>(), nullptr, 16) & 0x7fffffffull, 0u)
      << r["ignoredSignals"];

  std::optional<ObservedFrame> frame;
  for (int i = 0; i < 300 && !frame; ++i) {
    std::this_thread::sleep_for(10ms);
    frame = core->takeFrame();
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame.routeRevision, "0123456789abcdef01234567");
  EXPECT_GT(wakes_.load(), 0);

  core->stop();
  EXPECT_TRUE(core->ended());
  EXPECT_EQ(record()["signals"], Json::array({"SIGINT"}));
}

TEST_F(CoreLauncherTest, PassesOnNoStatisticsLineThatIsTooLongOrDoesNotDecode) {
  auto firstFrame = [&](Json scenario) {
    scenario["statsIntervalMs"] = 400;  // the first line comes before the start ends, the second after
    CoreStart start = launcher().start(*root_, configuration(scenario), wake_);
    std::optional<ObservedFrame> frame;
    if (auto* core = std::get_if<std::unique_ptr<RunningCore>>(&start)) {
      // Waits about a second, long enough for the second line at 400 ms. With undecodable lines
      // the whole second must pass without a frame.
      for (int i = 0; i < 100 && !frame; ++i) {
        std::this_thread::sleep_for(10ms);
        frame = (*core)->takeFrame();
      }
      // Shows that a missing frame is not explained by the core having ended.
      EXPECT_FALSE((*core)->ended());
    } else {
      ADD_FAILURE() << reasonOf(start);
    }
    return frame;
  };
  std::optional<ObservedFrame> afterOversized = firstFrame({{"oversizedStats", true}});
  ASSERT_TRUE(afterOversized);
  EXPECT_EQ(afterOversized->frame.rxBytes, 2000);  // the first line was skipped, the second read
  EXPECT_FALSE(firstFrame({{"invalidStats", true}}));
}

TEST_F(CoreLauncherTest, RefusesToStartWhileTheAdapterIsAlreadyUp) {
  std::ofstream(marker_) << "leftover\n";
  // The check for a leftover adapter comes before the launch; otherwise an old adapter would pass
  // for the new core's.
  EXPECT_EQ(reasonOf(launcher().start(*root_, configuration({}), wake_)), "adapter_busy");
  EXPECT_FALSE(fs::exists(record_));  // nothing was launched
}

TEST_F(CoreLauncherTest, GivesUpWhenTheAdapterDoesNotComeUp) {
  auto begun = std::chrono::steady_clock::now();
  CoreStart start = launcher({130ms, 700ms, 2s}).start(*root_, configuration({{"neverReady", true}}), wake_);
  EXPECT_EQ(reasonOf(start), "adapter_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 700ms);  // counted from the launch
  // The upper bound also covers stopping the core, which start does before it returns with the
  // failure.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(record()["signals"], Json::array({"SIGINT"}));  // stopped
}

TEST_F(CoreLauncherTest, NeedsTwoReadyPollsInARowCountedFromTheLaunch) {
  // Busy check first, then polls: ready, not, ready, not, ready, ready.
  std::vector<bool> answers{false, true, false, true, false, true, true};
  std::atomic<std::size_t> asked{0};
  auto ready = [&] {
    std::size_t i = asked++;
    return i < answers.size() ? bool(answers[i]) : false;
  };
  CoreStart start = launcher({20ms, 2s, 2s}, ready).start(*root_, configuration({{"neverReady", true}}), wake_);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCore>>(start)) << reasonOf(start);
  EXPECT_EQ(asked.load(), answers.size());

  std::atomic<std::size_t> flaps{0};
  // False for the busy check, then true and false in turn: many ready polls within 500 ms, but no
  // two in a row.
  auto flapping = [&] { return (flaps++ % 2) == 1; };
  EXPECT_EQ(reasonOf(launcher({20ms, 500ms, 2s}, flapping).start(*root_, configuration({{"neverReady", true}}), wake_)),
            "adapter_timeout");
}

TEST_F(CoreLauncherTest, PollsOnTheSteadyClockAndKeepsTheirSpacingAfterAStall) {
  testing::FakeClock clock(WallTime(std::chrono::hours(480000)));
  auto root = Context::root(clock);
  std::atomic<int> asked{0};
  auto ready = [&] { return asked++ > 0; };  // down for the busy check, then up
  CoreStart start;
  // The start blocks until the fake clock moves, so it runs on its own thread while this one moves
  // the time.
  std::thread starting([&] {
    start = launcher({130ms, 18s, 2s}, ready).start(*root, configuration({{"neverReady", true}}), wake_);
  });
  // Polls are counted from the launch, so the clock must not be advanced before the core is known
  // to run. By then the busy check has made its one call.
  ASSERT_TRUE(coreRunning());

  clock.set(clock.now() + std::chrono::hours(1));  // the wall clock moves on; no time has passed
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked.load(), 1);

  clock.advance(1000ms);  // a stall: several intervals at once give one poll
  for (int i = 0; i < 200 && asked.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The extra real time lets a surplus poll show itself: 1000 ms holds seven intervals of 130 ms,
  // yet the count must stay at 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(asked.load(), 2);

  clock.advance(130ms);  // the second poll in a row, a whole interval later
  // The other thread writes the result, so it may be read only after the join.
  starting.join();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RunningCore>>(start)) << reasonOf(start);
  EXPECT_EQ(asked.load(), 3);
}

TEST_F(CoreLauncherTest, ReportsWhyTheCoreEndedDuringItsStart) {
  // Nothing is printed here, so the exit alone has to give the reason, well before the three
  // second limit.
  EXPECT_EQ(reasonOf(launcher().start(*root_, configuration({{"neverReady", true}, {"exitAfterMs", 50}}), wake_)),
            "core_exit");
  // A reason printed just before the exit, on either stream, is not lost.
  for (const char* stream : {"stderr", "stdout"}) {
    // The core exits at once, so its end may be noticed before its output is read. The second
    // line's specific reason must still win over the panic: core_exit here would mean that output
    // was lost.
    Json scenario = {{"neverReady", true},
                     {"exitAfterMs", 0},
                     {"exitCode", 1},
                     {"lines", Json::array({{{"stream", stream}, {"text", "panic: boom"}},
                                            {{"stream", stream}, {"text", "failed: address already in use"}}})}};
    EXPECT_EQ(reasonOf(launcher().start(*root_, configuration(scenario), wake_)), "core_port") << stream;
  }
}

TEST_F(CoreLauncherTest, StandInCoreWritesNoFileOutsideTheTemporaryFolder) {
  // The second path begins with /tmp but climbs out through "..", so a plain comparison of the
  // beginning would let it pass. The third is relative to the working folder.
  for (const std::string path : {"/etc/kalo-standin-record", "/tmp/../etc/kalo-standin-record", "relative-record"}) {
    Json config = Json::parse(configuration({}));
    // Set after configuration() has run, because that function writes its own record path over the
    // scenario's.
    config["outbounds"][1]["settings"]["standin"]["recordFile"] = path;
    EXPECT_EQ(reasonOf(launcher().start(*root_, config.dump(), wake_)), "core_exit") << path;
    EXPECT_FALSE(fs::exists("/etc/kalo-standin-record"));
  }
}

TEST_F(CoreLauncherTest, FailsToLaunchAMissingProgram) {
  CoreLauncher::Options options;
  // The fixture's folder holds no program, and the adapter reads as down, so the launch itself is
  // the step that fails.
  options.folder = dir_;
  options.adapterReady = [] { return false; };
  EXPECT_EQ(reasonOf(CoreLauncher(options).start(*root_, configuration({}), wake_)), "core_launch");
}

TEST_F(CoreLauncherTest, LeavesTheReasonToTheLoopWhenThePipesCannotBeMade) {
  // In this style the child runs the test binary afresh, so it does not depend on threads of the
  // parent. The lowered limit below also stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CoreLauncher::Options options;
  options.folder = KALO_RUNTIME_DIR;
  options.adapterReady = [] { return false; };
  CoreLauncher cores(options);
  const std::string config = configuration({});
  auto startWithoutDescriptors = [&] {
    rlimit none{};
    none.rlim_cur = none.rlim_max = 3;  // the standard streams only: no room for a pipe
    ::setrlimit(RLIMIT_NOFILE, &none);
    CoreStart start = cores.start(*root_, config, wake_);
    const bool noReason =
        std::holds_alternative<CoreStartFailure>(start) && std::get<CoreStartFailure>(start).reason.empty();
    // The exit code carries the verdict to the parent. Leaving this way runs no destructors or
    // exit handlers, which might need descriptors.
    std::_Exit(noReason ? 0 : 1);
  };
  EXPECT_EXIT(startWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CoreLauncherTest, StopsTheCoreWhenTheStartIsCancelled) {
  // Cancelling a derived context calls off this start and leaves the root alone.
  auto ctx = root_->derive();
  std::thread canceller([&] {
    // Once the core runs (it has written its record), call the start off.
    coreRunning();
    // Puts the cancellation into the wait for the adapter, far from the three second limit, so a
    // timeout cannot be what ended the start.
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  EXPECT_EQ(reasonOf(launcher().start(*ctx, configuration({{"neverReady", true}}), wake_)), "");
  canceller.join();
  EXPECT_EQ(record()["signals"], Json::array({"SIGINT"}));
}

TEST_F(CoreLauncherTest, KillsACoreThatIgnoresTheBreakAfterFiveSeconds) {
  // The standard timings are needed here, since the fixture's own are shorter than the five
  // seconds being measured.
  CoreStart start = launcher(CoreTimings::standard()).start(*root_, configuration({{"ignoreSigint", true}}), wake_);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCore>>(start)) << reasonOf(start);
  auto& core = std::get<std::unique_ptr<RunningCore>>(start);
  auto begun = std::chrono::steady_clock::now();
  core->stop();
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(core->ended());
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6500ms);
  const int pid = record()["pid"].get<int>();
  EXPECT_EQ(processState(pid), 'Z');  // ended, and reaped only with the core
  core.reset();
  EXPECT_EQ(processState(pid), '\0');  // gone
}

TEST_F(CoreLauncherTest, ReportsTheEndOfARunningCore) {
  // 600 ms lies beyond the 260 ms that two polls take at the earliest, so the start can succeed
  // before the core exits by itself.
  CoreStart start = launcher().start(*root_, configuration({{"exitAfterMs", 600}}), wake_);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCore>>(start)) << reasonOf(start);
  auto& core = std::get<std::unique_ptr<RunningCore>>(start);
  for (int i = 0; i < 300 && !core->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(core->ended());
  EXPECT_GT(wakes_.load(), 0);

  // A core that ended by itself stays unreaped while the loop may still
  // signal its group: its pid, and so its group id, cannot pass to another
  // process until the core is let go of.
  const int pid = record()["pid"].get<int>();
  EXPECT_EQ(processState(pid), 'Z');
  core->stop();  // nothing to do for an ended core
  EXPECT_EQ(processState(pid), 'Z');
  // The empty list shows that the core got no signal it recorded: it ended by itself, and the
  // later stop added none.
  EXPECT_EQ(record()["signals"], Json::array());
  core.reset();
  EXPECT_EQ(processState(pid), '\0');
}

#endif

}  // namespace
}  // namespace kalo::engine
