// kalo-tunnel installed under /opt inside a private mount and network
// namespace: the broker, its worker (started directly, as root needs no
// elevation prompt), the engine and the stand-in core with a real adapter.
#include "tests/e2e/namespace_setup.h"

#include "platform/network_adapter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kalo::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = enterPrivateNamespace()) GTEST_SKIP() << *reason;
    service_ = std::make_unique<ServiceInNamespace>();
    runtime_ = std::make_unique<InstalledRuntime>();
    service_->service().healthy();
    service_->service().rule(
        {{"path", "/v1/subscription/auto"},
         {"body", profileFor({{"statsIntervalMs", 200}}, "aaaaaaaaaaaaaaaaaaaaaaaa")}});
  }
  void TearDown() override {
    service_.reset();
    endLeftoverProcesses();
    runtime_.reset();
  }

  static bool adapterUp() { return platform::interfaceUpWithAddress("kalozuna0", "10.67.0.1"); }

  static bool frameUntil(EngineProcess& tunnel, const std::string& state, std::vector<std::string>& seen) {
    while (auto frame = tunnel.nextFrame()) {
      seen.push_back(*frame);
      if (Json::parse(*frame, nullptr, false).value("state", "") == state) return true;
    }
    return false;
  }

  // Waits until no program of the runtime folder runs any more.
  static bool nothingLeft(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!processesFrom(InstalledRuntime::folder()).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The worker: the broker's child running the installed program.
  static int workerOf(int broker) {
    for (int pid : processesFrom(InstalledRuntime::folder())) {
      if (parentOf(pid) == broker) return pid;
    }
    return -1;
  }

  // The pipe key, the last word of the worker's command line.
  static std::string pipeKeyOf(int broker) {
    std::ifstream cmdline("/proc/" + std::to_string(workerOf(broker)) + "/cmdline");
    std::string word, key;
    while (std::getline(cmdline, word, '\0')) key = word;
    return key;
  }

  // A connected chain, its frames so far in `frames`.
  std::unique_ptr<EngineProcess> connect(std::vector<std::string>& frames) {
    auto tunnel = std::make_unique<EngineProcess>(InstalledRuntime::tunnel());
    tunnel->send(R"({"token":"aa.bb.cc"})" "\n");
    EXPECT_TRUE(frameUntil(*tunnel, "connected", frames)) << ::testing::PrintToString(frames);
    return tunnel;
  }

  std::unique_ptr<ServiceInNamespace> service_;
  std::unique_ptr<InstalledRuntime> runtime_;
};

TEST_F(TunnelEndToEnd, CarriesAConnectionFromRequestToDisconnected) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(frames.back(), "{\"state\":\"connected\"}\n");
  EXPECT_TRUE(adapterUp());
  ASSERT_TRUE(frameUntil(*tunnel, "traffic", frames));
  EXPECT_EQ(Json::parse(frames.back())["stats"]["routeRevision"], "0123456789abcdef01234567");

  tunnel->closeInput();
  ASSERT_TRUE(frameUntil(*tunnel, "disconnected", frames)) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames.back(), "{\"state\":\"disconnected\"}\n");
  EXPECT_FALSE(tunnel->nextFrame(300ms).has_value());
  EXPECT_EQ(tunnel->waitForExit(), 0);
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(adapterUp());
}

TEST_F(TunnelEndToEnd, LeavesNoEngineWhenTheWorkerIsKilled) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  const int worker = workerOf(tunnel->pid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  // The engine and the core die with the worker; the broker sees the pipe end.
  EXPECT_EQ(tunnel->waitForExit(), 0);
  EXPECT_TRUE(nothingLeft(5s)) << ::testing::PrintToString(processesFrom(InstalledRuntime::folder()));
  EXPECT_FALSE(adapterUp());
}

TEST_F(TunnelEndToEnd, LeavesNoEngineWhenTheBrokerIsKilled) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  // A killed broker cannot remove its pipe's folder; the test does, by the
  // key on the worker's command line.
  const std::string key = pipeKeyOf(tunnel->pid());
  ASSERT_EQ(key.size(), 32u);
  ::kill(tunnel->pid(), SIGKILL);
  EXPECT_EQ(tunnel->waitForExit(), 128 + SIGKILL);
  // The worker reads the end of its input and ends the engine as usual.
  EXPECT_TRUE(nothingLeft()) << ::testing::PrintToString(processesFrom(InstalledRuntime::folder()));
  EXPECT_FALSE(adapterUp());
  EXPECT_TRUE(fs::remove_all("/tmp/KALOZuna-" + key) > 0);
}

TEST_F(TunnelEndToEnd, EndsInOrderOnARequestToEnd) {
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  ASSERT_FALSE(HasFailure());
  const std::string key = pipeKeyOf(tunnel->pid());
  ASSERT_EQ(key.size(), 32u);
  ::kill(tunnel->pid(), SIGTERM);  // taken as the end of the input
  ASSERT_TRUE(frameUntil(*tunnel, "disconnected", frames)) << ::testing::PrintToString(frames);
  EXPECT_EQ(tunnel->waitForExit(), 0);
  EXPECT_TRUE(nothingLeft());
  EXPECT_FALSE(fs::exists("/tmp/KALOZuna-" + key));  // the broker took its pipe away
}

// An engine that ignores its input, so that only the worker's end can stop it.
void installDeafEngine() {
  const std::string engine = InstalledRuntime::folder() + "/kalo-engine";
  fs::remove(engine);
  std::ofstream(engine) << "#!/bin/sh\nexec /bin/sleep 86399\n";
  fs::permissions(engine, fs::perms(0755));
}
bool deafEngineRuns() { return !processesFrom("", "86399").empty(); }

TEST_F(TunnelEndToEnd, KillsTheEngineTogetherWithTheWorker) {
  installDeafEngine();
  EngineProcess tunnel(InstalledRuntime::tunnel());
  for (int i = 0; i < 500 && !deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deafEngineRuns());
  ::kill(workerOf(tunnel.pid()), SIGKILL);
  for (int i = 0; i < 100 && deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(deafEngineRuns());
  EXPECT_EQ(tunnel.waitForExit(5s), 0);
}

TEST_F(TunnelEndToEnd, EndsAnEngineThatOutstaysItsInputBy10Seconds) {
  installDeafEngine();
  EngineProcess tunnel(InstalledRuntime::tunnel());
  for (int i = 0; i < 500 && !deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deafEngineRuns());
  const auto begun = std::chrono::steady_clock::now();
  tunnel.closeInput();
  EXPECT_EQ(tunnel.waitForExit(), 0);  // the worker's end closes the pipe
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 13s);
  for (int i = 0; i < 100 && deafEngineRuns(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(deafEngineRuns());
}

// Every way a copy can fail the install check; each ends with the error line
// before anything else is started.
TEST_F(TunnelEndToEnd, RefusesToRunFromAnywhereButTheProtectedInstallFolder) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // gives the program to start
    std::function<void()> undo;
  };
  const std::string folder = InstalledRuntime::folder();
  const std::string elsewhere = "/opt/elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  for (const Case& c : std::vector<Case>{
           {"copy outside the install folder",
            [&] {
              fs::copy_file(folder + "/kalo-tunnel", elsewhere + "/kalo-tunnel", fs::copy_options::overwrite_existing);
              return elsewhere + "/kalo-tunnel";
            },
            [] {}},
           {"installed name linked to a copy",
            [&] {
              fs::rename(folder + "/kalo-tunnel", elsewhere + "/kalo-tunnel");
              fs::create_symlink(elsewhere + "/kalo-tunnel", folder + "/kalo-tunnel");
              return folder + "/kalo-tunnel";
            },
            [&] {
              fs::remove(folder + "/kalo-tunnel");
              fs::rename(elsewhere + "/kalo-tunnel", folder + "/kalo-tunnel");
            }},
           {"engine linked elsewhere",
            [&] {
              fs::rename(folder + "/kalo-engine", elsewhere + "/kalo-engine");
              fs::create_symlink(elsewhere + "/kalo-engine", folder + "/kalo-engine");
              return folder + "/kalo-tunnel";
            },
            [&] {
              fs::remove(folder + "/kalo-engine");
              fs::rename(elsewhere + "/kalo-engine", folder + "/kalo-engine");
            }},
           {"engine missing",
            [&] {
              fs::rename(folder + "/kalo-engine", elsewhere + "/kalo-engine");
              return folder + "/kalo-tunnel";
            },
            [&] { fs::rename(elsewhere + "/kalo-engine", folder + "/kalo-engine"); }},
           {"folder writable by its group",
            [&] {
              fs::permissions("/opt/KaloZuna", fs::perms(0775));
              return folder + "/kalo-tunnel";
            },
            [] { fs::permissions("/opt/KaloZuna", fs::perms(0755)); }},
           {"program writable by others",
            [&] {
              fs::permissions(folder + "/kalo-tunnel", fs::perms(0757));
              return folder + "/kalo-tunnel";
            },
            [&] { fs::permissions(folder + "/kalo-tunnel", fs::perms(0755)); }},
           {"folder owned by a user",
            [&] {
              EXPECT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
              return folder + "/kalo-tunnel";
            },
            [&] { EXPECT_EQ(::chown(folder.c_str(), 0, 0), 0); }},
       }) {
    const std::string program = c.prepare();
    {
      EngineProcess tunnel(program);
      tunnel.send(R"({"token":"aa.bb.cc"})" "\n");
      EXPECT_EQ(tunnel.nextFrame(5s).value_or("(nothing)"), "{\"state\":\"error\"}\n") << c.name;
      EXPECT_EQ(tunnel.waitForExit(), 1) << c.name;
    }
    EXPECT_TRUE(processesFrom(folder).empty()) << c.name;  // no worker, no engine
    c.undo();
  }

  // Put right again, the installed copy runs.
  std::vector<std::string> frames;
  auto tunnel = connect(frames);
  tunnel->closeInput();
  EXPECT_TRUE(frameUntil(*tunnel, "disconnected", frames));
  EXPECT_EQ(tunnel->waitForExit(), 0);
}

TEST_F(TunnelEndToEnd, WritesNothingAndFailsForAnyOtherCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--worker"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--worker", "1", "0123456789abcdef0123456789abcdef", "extra"}}) {
    platform::ChildSpec spec;
    spec.program = InstalledRuntime::tunnel();
    spec.arguments = args;
    spec.environment = platform::fixedChildEnvironment();
    spec.input = platform::ChildStream::Discard;
    auto child = std::get<platform::Child>(platform::startChild(spec));
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.stdoutFd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(platform::waitForChild(child.pid), 1) << args[0];
    EXPECT_EQ(out, "") << args[0];
    ::close(child.stdoutFd);
    ::close(child.stderrFd);
  }
}

}  // namespace
}  // namespace kalo::e2e
