#include "app/core/api/desktop_tunnel_engine.h"

#include "platform/output_stream.h"
#include "platform/process.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/support/spare_user.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::captured;
using testing::Outcome;
using testing::runToEnd;
using testing::runUntil;

const std::string kCore = KALO_STANDIN_CORE_PATH;
constexpr char kPidFileName[] = "kalo-brio-service-tunnel.pid";

// The file's text; empty when it cannot be read (a process's file in /proc
// once the process has gone, say).
std::string readText(const std::string& path) {
  try {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Whether something on loopback accepts a connection on `port` now.
bool listening(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return socket.waitForConnected(100);
}

int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// The tunnel's configuration for one entry, credential included.
std::string configurationFor(int port, std::size_t padding = 0) {
  nlohmann::ordered_json config = {
      {"log", {{"loglevel", "none"}}},
      {"inbounds",
       {{{"tag", "in-a"}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "http"}, {"settings", {}}}}},
      {"outbounds",
       {{{"tag", "out-a"},
         {"protocol", "vless"},
         {"settings",
          {{"vnext",
            {{{"address", "a.example"},
              {"port", 443},
              {"users", {{{"id", "0b0cbd4c-5d2a-4a8e-9d51-2f1a3c4e5f60"}, {"encryption", "none"}}}}}}}}}},
        {{"tag", "drop"}, {"protocol", "blackhole"}}}},
  };
  if (padding > 0) config["padding"] = std::string(padding, 'p');
  return config.dump();
}

// The process is there and has not ended (a zombie has).
bool running(int pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The program process `pid` runs, as /proc names it; empty when unreadable.
std::string programOf(int pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// No process has the id any more: it ended and was reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class DesktopTunnelEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.isValid()); }

  void TearDown() override {
    for (int pid : cores_) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::string path(const std::string& name) const {
    return folder_.filePath(QString::fromStdString(name)).toStdString();
  }
  std::string pidFile() const { return path(kPidFileName); }
  std::string recordFile() const { return path("record.json"); }

  // What the core started last recorded, once it has read its
  // configuration; the record is taken away, so that the next call waits
  // for the next core.
  nlohmann::json takeRecord() {
    nlohmann::json record;
    runUntil(
        [&] {
          record = nlohmann::json::parse(readText(recordFile()), nullptr, false);
          return record.is_object() && record.contains("pid");
        },
        5000);
    if (!record.is_object() || !record.contains("pid")) return nlohmann::json::object();
    std::filesystem::remove(recordFile());
    cores_.push_back(record["pid"].get<int>());
    return record;
  }
  int corePid() { return takeRecord().value("pid", 0); }

  QTemporaryDir folder_{"/tmp/kalo-tunnel-engine-XXXXXX"};
  ScopedEnv dataHome_{"XDG_DATA_HOME", folder_.path().toStdString()};
  ScopedEnv record_{"KALO_STANDIN_TUNNEL_RECORD", recordFile()};
  ScopedEnv listenAfter_{"KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", std::nullopt};
  ScopedEnv exitAfter_{"KALO_STANDIN_TUNNEL_EXIT_AFTER_MS", std::nullopt};
  ScopedEnv output_{"KALO_STANDIN_TUNNEL_OUTPUT_BYTES", std::nullopt};
  std::vector<int> cores_;  // killed at the end should a test fail
};

TEST_F(DesktopTunnelEngineTest, StartsTheCoreWithTheTunnelsArgumentsAndConfiguration) {
  // The second configuration is larger than a pipe holds at once.
  for (std::size_t padding : {std::size_t{0}, std::size_t{300'000}}) {
    SCOPED_TRACE(padding);
    const int port = freePort();
    const std::string configuration = configurationFor(port, padding);
    DesktopTunnelEngine engine(kCore);
    EXPECT_EQ(runToEnd(engine.start(configuration, {port, freePort()})).value, true);

    const nlohmann::json r = takeRecord();
    const int pid = r.value("pid", 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(r["argv"], nlohmann::json({kCore, "run", "-c", "stdin:"}));
    EXPECT_EQ(r["configuration"], configuration);  // all of it, then the end of input
    EXPECT_EQ(readText(pidFile()), std::to_string(pid));
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own

    runToEnd(engine.stop());
    EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));  // ended and reaped
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
  }
}

TEST_F(DesktopTunnelEngineTest, ACoreThatListensAfterThreeSecondsIsUp) {
  ScopedEnv later("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", "3000");
  const int port = freePort();
  DesktopTunnelEngine engine(kCore);
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_EQ(runToEnd(engine.start(configurationFor(port), {port})).value, true);
  EXPECT_GE(elapsed.elapsed(), 3000);
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(running(pid));
  runToEnd(engine.stop());
}

TEST_F(DesktopTunnelEngineTest, TheCoresOutputIsReadAndThrownAway) {
  // Unread, this much output would hold the core before it listens.
  ScopedEnv chatty("KALO_STANDIN_TUNNEL_OUTPUT_BYTES", "1000000");
  const int port = freePort();
  DesktopTunnelEngine engine(kCore);
  EXPECT_EQ(runToEnd(engine.start(configurationFor(port), {port})).value, true);
  corePid();
  runToEnd(engine.stop());
}

// Awaits the task and puts its outcome where the test looks for it.
template <class T>
QCoro::Task<> into(QCoro::Task<T> task, std::optional<Outcome<T>>& outcome) {
  outcome = co_await captured(std::move(task));
}

// Runs the event loop and moves the virtual clock on until the outcome is
// there or `limit` of virtual time has passed.
template <class T>
void drive(VirtualClock& clock, const std::optional<Outcome<T>>& outcome, std::chrono::milliseconds limit) {
  const std::int64_t until = clock.monotonicMs() + limit.count();
  while (!outcome && clock.monotonicMs() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    clock.advance(10ms);
  }
}

TEST_F(DesktopTunnelEngineTest, ACoreThatNeverListensIsEndedAfterTheFortiethAttempt) {
  ScopedEnv never("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", "never");
  VirtualClock clock;
  const int port = freePort();
  DesktopTunnelEngine engine(kCore, clock);
  const std::int64_t started = clock.monotonicMs();
  std::optional<Outcome<bool>> outcome;
  auto starting = into(engine.start(configurationFor(port), {port}), outcome);
  const int pid = corePid();  // the core is up and has read its configuration
  ASSERT_GT(pid, 0);
  drive(clock, outcome, 30s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->value, false);
  // Forty waits of 100 ms, each followed by a refused connection.
  const std::int64_t waited = clock.monotonicMs() - started;
  EXPECT_GE(waited, 4000);
  EXPECT_LE(waited, 40 * 300 + 10);

  EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));  // ended and reaped
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(DesktopTunnelEngineTest, ACoreThatExitsDuringTheWaitEndsTheStartAtOnce) {
  ScopedEnv never("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", "never");
  ScopedEnv exits("KALO_STANDIN_TUNNEL_EXIT_AFTER_MS", "200");
  const int port = freePort();
  DesktopTunnelEngine engine(kCore);
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_EQ(runToEnd(engine.start(configurationFor(port), {port})).value, false);
  EXPECT_LT(elapsed.elapsed(), 2000);  // the full wait takes 4 s at least
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));  // reaped
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(DesktopTunnelEngineTest, AStopDuringTheStartEndsTheCoreAndTheStartAnswersFalse) {
  ScopedEnv never("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", "never");
  VirtualClock clock;
  const int port = freePort();
  DesktopTunnelEngine engine(kCore, clock);
  std::optional<Outcome<bool>> outcome;
  auto starting = into(engine.start(configurationFor(port), {port}), outcome);
  const int pid = corePid();  // the core has read its configuration
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(pidFile()); }, 5000));
  EXPECT_FALSE(outcome.has_value());

  runToEnd(engine.stop());
  ASSERT_TRUE(outcome.has_value());  // at once, without the clock moving on
  EXPECT_EQ(outcome->value, false);
  EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
}

TEST_F(DesktopTunnelEngineTest, APidFileThatNamesNoProcessIsDeleted) {
  // A start that fails to launch writes no file of its own.
  DesktopTunnelEngine engine(path("missing/xray"));
  for (const char* content : {"0", "-5", "abc", "", " \n", "12x", "99999999999999999999"}) {
    SCOPED_TRACE(content);
    writeText(pidFile(), content);
    EXPECT_EQ(runToEnd(engine.start(configurationFor(1080), {1080})).value, false);
    EXPECT_FALSE(std::filesystem::exists(pidFile()));
  }
}

// A process the test starts itself, and ends at the end of its case.
struct Started {
  platform::Process process;
  ~Started() {
    if (!process.valid()) return;
    ::kill(process.id(), SIGKILL);
    platform::waitForChild(process);
  }
};

std::unique_ptr<Started> startProcess(const std::string& program, std::vector<std::string> arguments,
                                      const std::string& input = "") {
  platform::ChildSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.output = platform::ChildStream::Discard;
  spec.errors = platform::ChildStream::Discard;
  auto started = platform::startChild(spec);
  if (!std::holds_alternative<platform::Child>(started)) return nullptr;
  platform::Child child = std::move(std::get<platform::Child>(started));
  if (!input.empty()) platform::writeAll(child.input, input);
  child.closeInput();
  auto out = std::make_unique<Started>();
  out->process = std::move(child.process);
  return out;
}

// The stand-in under another user, with the tunnel's arguments.
std::unique_ptr<Started> startAsOtherUser(const std::string& program) {
  const unsigned user = test_users::spareUser();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    if (!test_users::becomeUser(user)) ::_exit(126);
    const char* argv[] = {program.c_str(), "run", "-c", "stdin:", nullptr};
    const char* envp[] = {nullptr};
    ::execve(program.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  if (pid < 0) return nullptr;
  auto out = std::make_unique<Started>();
  out->process = platform::Process(pid);
  return out;
}

TEST_F(DesktopTunnelEngineTest, APidFileNamingAnotherProcessLeavesItRunning) {
  const std::string copy = path("copy/xray");
  std::filesystem::create_directories(path("copy"));
  std::filesystem::copy_file(kCore, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string updated = path("update/xray");
  std::filesystem::create_directories(path("update"));
  std::filesystem::copy_file(kCore, updated);
  const std::string engineConfig = R"({"outbounds":[{"tag":"standin-scenario","settings":{"standin":{"adapterFile":")" +
                                   path("adapter") + R"(","statsIntervalMs":0}}}]})";

  struct Case {
    const char* name;
    std::function<std::unique_ptr<Started>()> start;
    bool ours;
    std::string image;            // what /proc names as its program once it runs it
    std::string program = kCore;  // the engine's
  };
  const std::string coreImage = std::filesystem::weakly_canonical(kCore).string();
  const std::vector<Case> cases = {
      {"another program", [] { return startProcess("/bin/sleep", {"30"}); }, false,
       std::filesystem::weakly_canonical("/bin/sleep").string()},
      {"the tunnel's arguments, another program",
       [&] {
         return startProcess(copy, {"run", "-c", "stdin:"});
       },
       false, std::filesystem::weakly_canonical(copy).string()},
      {"the core, other arguments",
       [&] {
         return startProcess(kCore, {"run", "-format", "json", "-config", "stdin:"}, engineConfig);
       },
       false, coreImage},
      {"the core with the tunnel's arguments",
       [] {
         return startProcess(kCore, {"run", "-c", "stdin:"});
       },
       true, coreImage},
      {"the same, its program replaced since it started",
       [&] {
         std::unique_ptr<Started> started = startProcess(updated, {"run", "-c", "stdin:"});
         if (!started) return started;
         // Once it runs the program, an update puts a new file in its place:
         // the kernel then shows its link with " (deleted)".
         const std::string exe = "/proc/" + std::to_string(started->process.id()) + "/exe";
         std::error_code ignored;
         EXPECT_TRUE(runUntil([&] { return std::filesystem::read_symlink(exe, ignored) == updated; }, 2000));
         std::filesystem::copy_file(kCore, updated + ".new");
         std::filesystem::rename(updated + ".new", updated);
         EXPECT_EQ(std::filesystem::read_symlink(exe, ignored), updated + " (deleted)");
         return started;
       },
       true, updated + " (deleted)", updated},
  };
  std::vector<Case> all = cases;
  // The other user must reach the program: the build tree may lie in a
  // folder only its owner enters, so that case runs a copy in one it may.
  std::optional<QTemporaryDir> shared;
  if (::geteuid() == 0) {
    shared.emplace("/tmp/kalo-tunnel-shared-XXXXXX");
    const std::string program = shared->path().toStdString() + "/xray";
    std::filesystem::permissions(shared->path().toStdString(), std::filesystem::perms(0755));
    std::filesystem::copy_file(kCore, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    all.push_back(
        {"the same, of another user", [program] { return startAsOtherUser(program); }, false, program, program});
  }

  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Started> other = c.start();
    ASSERT_TRUE(other);
    // Until its exec is through, /proc names the test's own program, or the
    // new one with no arguments yet: the check would then see another
    // process whatever the case.
    const int pid = other->process.id();
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    ASSERT_TRUE(runUntil([&] { return programOf(pid) == c.image && !readText(cmdline).empty(); }, 5000))
        << "process " << pid << " runs \"" << programOf(pid) << "\", not \"" << c.image << "\"";
    ASSERT_TRUE(running(pid));
    writeText(pidFile(), " " + std::to_string(pid) + "\n");

    const int port = freePort();
    DesktopTunnelEngine engine(c.program);
    EXPECT_EQ(runToEnd(engine.start(configurationFor(port), {port})).value, true);
    const int core = corePid();
    ASSERT_GT(core, 0);
    EXPECT_NE(core, other->process.id());
    EXPECT_EQ(readText(pidFile()), std::to_string(core));  // the old file is gone

    if (c.ours) {
      EXPECT_TRUE(runUntil([&] { return platform::exitStatusIfEnded(other->process).has_value(); }, 5000));
      EXPECT_EQ(platform::exitStatusIfEnded(other->process), 128 + SIGKILL);
    } else {
      EXPECT_FALSE(platform::exitStatusIfEnded(other->process).has_value());
      EXPECT_TRUE(running(other->process.id()));
    }
    runToEnd(engine.stop());
  }
}

TEST_F(DesktopTunnelEngineTest, ACoreLeftByAnEngineThatWentIsEndedByTheNextStart) {
  // Through a link: the check compares the program's resolved path.
  const std::string link = path("xray");
  std::filesystem::create_symlink(kCore, link);

  // Left running after a start, or while a start was still waiting.
  for (const bool midStart : {false, true}) {
    SCOPED_TRACE(midStart);
    ScopedEnv never("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS",
                    midStart ? std::optional<std::string>("never") : std::nullopt);
    VirtualClock clock;
    std::optional<Outcome<bool>> outcome;
    int left = 0;
    {
      const int port = freePort();
      DesktopTunnelEngine engine(link, clock);
      auto starting = into(engine.start(configurationFor(port), {port}), outcome);
      left = corePid();
      ASSERT_GT(left, 0);
      if (!midStart) {
        // The core comes up in real time, however long a loaded machine
        // takes; only then does the engine's virtual time go on.
        ASSERT_TRUE(runUntil([&] { return listening(port); }, 30'000));
        ASSERT_TRUE(runUntil(
            [&] {
              clock.advance(10ms);
              return outcome.has_value();
            },
            5000));
        EXPECT_EQ(outcome->value, true);
      }
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->value, !midStart);  // a start in flight answers false when its engine goes
    EXPECT_TRUE(running(left));
    EXPECT_EQ(readText(pidFile()), std::to_string(left));

    ScopedEnv listens("KALO_STANDIN_TUNNEL_LISTEN_AFTER_MS", "0");
    const int port = freePort();
    DesktopTunnelEngine next(link);
    EXPECT_EQ(runToEnd(next.start(configurationFor(port), {port})).value, true);
    EXPECT_TRUE(runUntil([&] { return gone(left); }, 5000));  // ended, and reaped by its engine's side
    const int core = corePid();
    ASSERT_GT(core, 0);
    EXPECT_NE(core, left);
    EXPECT_TRUE(running(core));
    runToEnd(next.stop());
  }
}

TEST(DesktopTunnelEnginePidFile, LiesInTheXdgDataHome) {
  struct Case {
    std::optional<std::string> dataHome, home, file;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/x/data/kalo-brio-service-tunnel.pid"},
      {std::nullopt, "/home/u", "/home/u/.local/share/kalo-brio-service-tunnel.pid"},
      {"", "/home/u", "/home/u/.local/share/kalo-brio-service-tunnel.pid"},
      {"relative", "/home/u", "/home/u/.local/share/kalo-brio-service-tunnel.pid"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataHome.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(DesktopTunnelEngine::pidFile(), c.file);
  }
}

}  // namespace
}  // namespace kalo::app
