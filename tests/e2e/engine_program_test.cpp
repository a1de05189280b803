// The engine program as a process: its command line, its end at an
// interrupt or at the end of its input, and a closed output.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

namespace kalo::engine {
namespace {

using namespace std::chrono_literals;

TEST(EngineProgram, RefusesAnyArgumentWithExitCode2AndNoOutput) {
  std::string command = std::string(KALO_ENGINE_PATH) + " --help </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64];
  std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe);
  int status = ::pclose(pipe);
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The engine with its standard input open, its output read by the test.
struct EngineChild {
  EngineChild() {
    platform::ChildSpec spec;
    spec.program = KALO_ENGINE_PATH;
    spec.environment = platform::fixedChildEnvironment();
    child = std::get<platform::Child>(platform::startChild(spec));
  }
  // True once the engine's main thread blocks SIGINT and SIGTERM, that is,
  // once an interrupt no longer ends it by default.
  bool waitUntilInterruptsWatched() {
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (int i = 0; i < 5000; ++i) {
      std::ifstream status("/proc/" + std::to_string(child.process.id()) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::string readAll() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.output.native(), buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  platform::Child child;
};

TEST(EngineProgram, AnInterruptEndsTheConnectionCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    EngineChild engine;
    ASSERT_TRUE(engine.waitUntilInterruptsWatched());
    ::kill(engine.child.process.id(), sig);
    EXPECT_EQ(engine.readAll(), "{\"state\":\"disconnected\"}\n") << sig;
    EXPECT_EQ(platform::waitForChild(engine.child.process), 0) << sig;
    engine.child.closeInput();
  }
}

TEST(EngineProgram, SurvivesAClosedOutput) {
  EngineChild engine;
  engine.child.output.reset();
  const std::string line = "[]\n";  // refused: the engine writes two frames into the closed pipe
  ASSERT_EQ(::write(engine.child.input.native(), line.data(), line.size()), ssize_t(line.size()));
  EXPECT_EQ(platform::waitForChild(engine.child.process), 0);
  engine.child.closeInput();
}

TEST(EngineProgram, EndsWithDisconnectedAtTheEndOfInput) {
  FILE* pipe = ::popen((std::string(KALO_ENGINE_PATH) + " </dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256];
  std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe);
  int status = ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, got), "{\"state\":\"disconnected\"}\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kalo::engine
