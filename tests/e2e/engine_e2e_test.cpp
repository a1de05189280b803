// The engine end to end inside a private network namespace: a request line,
// the profile from the stand-in service over TLS, the stand-in core with a
// real TUN adapter, frames, and a clean end.
#include "tests/e2e/namespace_setup.h"

#include "platform/network_adapter.h"
#include "platform/output_stream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kalo::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The runtime id a profile carries. The tests expect the engine to keep its core while this value
// stays the same and to replace the core when it changes.
const std::string kRuntimeA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRuntimeB = "bbbbbbbbbbbbbbbbbbbbbbbb";

class EngineEndToEnd : public ::testing::Test {
 protected:
  // Runs for each test, so each one gets fresh namespaces. A skip returns from here with service_
  // still null; TearDown runs even then and copes with that.
  void SetUp() override {
    if (auto reason = enterPrivateNamespace()) GTEST_SKIP() << *reason;
    service_ = std::make_unique<ServiceInNamespace>();
    record_ = service_->service().caFile() + ".core.json";
    service_->service().healthy();
  }
  void TearDown() override {
    service_.reset();
    endLeftoverProcesses();
  }

  void serve(const std::string& profile) {
    service_->service().rule({{"path", "/v1/subscription/auto"}, {"body", profile}});
  }
  // Fills in only what the test left out, so a test can send the record elsewhere with its own
  // recordFile.
  Json scenario(Json extra = Json::object()) {
    if (!extra.contains("recordFile")) extra["recordFile"] = record_;
    if (!extra.contains("statsIntervalMs")) extra["statsIntervalMs"] = 200;
    return extra;
  }
  // A missing or half-written record gives a discarded value here rather than a parse exception;
  // looking up a key in it then throws, which fails the test.
  Json coreRecord(const std::string& path = "") {
    std::ifstream in(path.empty() ? record_ : path);
    return Json::parse(in, nullptr, false);
  }
  static bool adapterUp() { return platform::interfaceUpWithAddress("kalozuna0", "10.67.0.1"); }
  // Signal 0 only asks whether the process exists. A zombie still exists, so true means the
  // process has ended and has also been reaped.
  static bool processGone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

  // Frames until one whose state is `state`; all of them in `seen`.
  static bool frameUntil(EngineProcess& engine, const std::string& state, std::vector<std::string>& seen) {
    // The time limit of nextFrame applies to each frame, not to the whole search, so steady
    // traffic frames can keep this loop going beyond 30 seconds. It gives up when no frame comes
    // in time or the output ends.
    while (auto frame = engine.nextFrame()) {
      seen.push_back(*frame);
      if (Json::parse(*frame)["state"] == state) return true;
    }
    return false;
  }

  std::unique_ptr<ServiceInNamespace> service_;
  std::string record_;
};

TEST_F(EngineEndToEnd, ConnectsStreamsTrafficAndEndsCleanly) {
  serve(profileFor(scenario({{"readyAfterMs", 300}}), kRuntimeA));
  EngineProcess engine;
  engine.send(R"({"token":"aa.bb.cc"})"
              "\n");
  std::vector<std::string> frames;
  ASSERT_TRUE(frameUntil(engine, "connected", frames)) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames.back(), "{\"state\":\"connected\"}\n");
  EXPECT_TRUE(adapterUp());

  ASSERT_TRUE(frameUntil(engine, "traffic", frames));
  Json traffic = Json::parse(frames.back());
  // Must match what profileFor puts in the meta part of the profile: the revision and the route
  // r1.
  EXPECT_EQ(traffic["stats"]["routeRevision"], "0123456789abcdef01234567");
  EXPECT_EQ(traffic["stats"]["routes"][0]["tag"], "r1");
  EXPECT_TRUE(traffic["stats"].contains("nativeTime"));
  ASSERT_EQ(traffic["stats"]["loadEvents"].size(), 1u) << frames.back();
  EXPECT_EQ(traffic["stats"]["loadEvents"][0]["route"], "r1");

  const int corePid = coreRecord()["pid"];
  engine.closeInput();
  ASSERT_TRUE(frameUntil(engine, "disconnected", frames));
  EXPECT_EQ(frames.back(), "{\"state\":\"disconnected\"}\n");
  EXPECT_FALSE(engine.nextFrame(500ms).has_value());
  EXPECT_EQ(engine.waitForExit(), 0);
  EXPECT_EQ(coreRecord()["signals"], Json::array({"SIGINT"}));
  // The engine itself must have reaped the core. An unreaped one would pass to this process, the
  // subreaper, as a zombie and still be found.
  EXPECT_TRUE(processGone(corePid));
  EXPECT_FALSE(adapterUp());
}

TEST_F(EngineEndToEnd, RestartsTheCoreOnlyForAChangedRuntime) {
  serve(profileFor(scenario(), kRuntimeA));
  EngineProcess engine;
  std::vector<std::string> frames;
  engine.send(R"({"token":"aa.bb.cc"})"
              "\n");
  ASSERT_TRUE(frameUntil(engine, "connected", frames)) << ::testing::PrintToString(frames);
  const int first = coreRecord()["pid"];

  // The added outbound makes the profile's text differ while its runtime id stays, so the core
  // must live on.
  serve(profileFor(scenario(), kRuntimeA, "another-outbound"));  // same runtime
  engine.send(R"({"token":"aa.bb.cc"})"
              "\n");
  ASSERT_TRUE(frameUntil(engine, "connected", frames)) << ::testing::PrintToString(frames);
  EXPECT_EQ(coreRecord()["pid"], first);
  EXPECT_FALSE(processGone(first));

  // A record file of its own keeps the new core from writing over the old one's, whose signals are
  // read below.
  const std::string secondRecord = record_ + ".second";
  serve(profileFor(scenario({{"recordFile", secondRecord}}), kRuntimeB));  // changed runtime
  engine.send(R"({"token":"aa.bb.cc"})"
              "\n");
  ASSERT_TRUE(frameUntil(engine, "connected", frames));
  EXPECT_NE(coreRecord(secondRecord)["pid"], first);
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(coreRecord()["signals"], Json::array({"SIGINT"}));  // the old core was stopped with a break

  engine.closeInput();
  ASSERT_TRUE(frameUntil(engine, "disconnected", frames));
  EXPECT_EQ(engine.waitForExit(), 0);
}

TEST_F(EngineEndToEnd, ReportsAnAdapterLeftUpAndACoreThatEnds) {
  // A core that ends while running: "core_stopped", then the end.
  serve(profileFor(scenario({{"exitAfterMs", 1500}}), kRuntimeA));
  {
    EngineProcess engine;
    std::vector<std::string> frames;
    engine.send(R"({"token":"aa.bb.cc"})"
                "\n");
    ASSERT_TRUE(frameUntil(engine, "connected", frames));
    ASSERT_TRUE(frameUntil(engine, "error", frames));
    EXPECT_EQ(frames.back(), "{\"reason\":\"core_stopped\",\"state\":\"error\"}\n");
    ASSERT_TRUE(frameUntil(engine, "disconnected", frames));
    EXPECT_EQ(engine.waitForExit(), 0);
  }

  // An adapter already up before the start: "adapter_busy".
  serve(profileFor(scenario(), kRuntimeA));
  // A core started by the test itself holds the adapter, so the engine meets one it did not
  // create.
  platform::ChildSpec leftover;
  leftover.program = std::string(KALO_RUNTIME_DIR) + "/xray";
  leftover.environment = platform::fixedChildEnvironment();
  auto started = platform::startChild(leftover);
  ASSERT_TRUE(std::holds_alternative<platform::Child>(started));
  platform::Child* squatter = &std::get<platform::Child>(started);
  const std::string config = profileFor(Json{{"statsIntervalMs", 0}}, kRuntimeA);
  platform::writeAll(squatter->input, config);
  squatter->closeInput();
  // Waits up to 200 times 10 ms, about two seconds, for the adapter. Starting the engine sooner
  // would let it race this core.
  for (int i = 0; i < 200 && !adapterUp(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(adapterUp());

  EngineProcess engine;
  std::vector<std::string> frames;
  engine.send(R"({"token":"aa.bb.cc"})"
              "\n");
  ASSERT_TRUE(frameUntil(engine, "error", frames));
  EXPECT_EQ(frames.back(), "{\"reason\":\"adapter_busy\",\"state\":\"error\"}\n");
  ASSERT_TRUE(frameUntil(engine, "disconnected", frames));
  EXPECT_EQ(engine.waitForExit(), 0);

  ::kill(squatter->process.id(), SIGINT);
  platform::waitForChild(squatter->process);
  squatter->output.reset();
  squatter->errors.reset();
}

}  // namespace
}  // namespace kalo::e2e
