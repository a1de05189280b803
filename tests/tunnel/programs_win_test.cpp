// kalo-tunnel.exe and kalo-engine.exe as programs, and the worker's checks
// of its broker, run under Wine from the build tree (outside any install).
#include "platform/credentials.h"
#include "platform/elevation.h"
#include "platform/input_stream.h"
#include "platform/install_location.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "tunnel/broker.h"
#include "tunnel/install_check.h"
#include "tunnel/worker.h"

#include "tests/platform/win_child.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace kalo::tunnel {
namespace {

using namespace std::chrono_literals;

// The build tree's runtime folder, beside the tests folder.
std::string runtimeProgram(const std::string& name) {
  return platform::ownExecutableFolder().value_or(".") + "\\..\\runtime\\" + name;
}

struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun runProgram(const std::string& program, std::vector<std::string> arguments, const std::string& input = {}) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.environment = platform::fixedChildEnvironment();
  spec.errors = platform::ChildStream::Discard;
  auto started = platform::startChild(spec);
  EXPECT_TRUE(std::holds_alternative<platform::Child>(started)) << program;
  if (!std::holds_alternative<platform::Child>(started)) return {};
  platform::Child child = std::get<platform::Child>(std::move(started));
  platform::writeAll(child.input, input);
  child.closeInput();
  ProgramRun run;
  auto output = platform::inputStreamFrom(child.output);
  char buffer[4096];
  std::size_t got = 0;
  while (output->readWithin(buffer, sizeof buffer, got, 20s) == platform::InputStream::Status::Data) {
    run.output.append(buffer, got);
  }
  platform::ExitWatch watch(child.process);
  if (std::optional<int> status = watch.wait(20s)) {
    run.status = *status;
  } else {
    platform::killChild(child.process);
  }
  return run;
}

TEST(TunnelProgram, OutsideTheInstallFolderTheBrokerWritesTheErrorLineAndExits1) {
  ProgramRun broker = runProgram(runtimeProgram("kalo-tunnel.exe"), {}, "{\"token\":\"aa.bb.cc\"}\n");
  EXPECT_EQ(broker.output, "{\"state\":\"error\"}\n");
  EXPECT_EQ(broker.status, 1);
}

TEST(TunnelProgram, OutsideTheInstallFolderTheWorkerExits1WithoutOutput) {
  ProgramRun worker = runProgram(runtimeProgram("kalo-tunnel.exe"),
                                 {"--worker", std::to_string(platform::ownProcessId()), std::string(32, 'a')});
  EXPECT_EQ(worker.output, "");
  EXPECT_EQ(worker.status, 1);
}

TEST(InstallCheck, WantsTheProgramUnderProgramFilesInAnyLetterCase) {
  const std::string programFiles = platform::programFilesFolder();
  // This test program is not there: refused.
  EXPECT_TRUE(std::holds_alternative<Failure>(checkInstall(programFiles, *platform::ownExecutablePath())));
  EXPECT_TRUE(std::holds_alternative<Failure>(installed()));
  EXPECT_EQ(enginePathBeside(R"(C:\Program Files\KaloZuna\runtime\kalo-tunnel.exe)"),
            R"(C:\Program Files\KaloZuna\runtime\kalo-engine.exe)");
}

TEST(EngineProgram, RefusesAnyArgumentWithExitCode2AndNoOutput) {
  ProgramRun engine = runProgram(runtimeProgram("kalo-engine.exe"), {"--help"});
  EXPECT_EQ(engine.output, "");
  EXPECT_EQ(engine.status, 2);
}

TEST(EngineProgram, EndsWithDisconnectedAtTheEndOfInput) {
  ProgramRun engine = runProgram(runtimeProgram("kalo-engine.exe"), {});
  EXPECT_EQ(engine.output, "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(engine.status, 0);
}

TEST(EngineProgram, RefusesABadLine) {
  ProgramRun refused = runProgram(runtimeProgram("kalo-engine.exe"), {}, "[]\n");
  EXPECT_EQ(refused.output, "{\"reason\":\"request\",\"state\":\"error\"}\n{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(refused.status, 0);
}

std::string freshKey() { return hexKey(platform::randomBytes(16).value_or(std::string(16, 'k'))); }

// This process listens as the broker; the worker role checks it.
struct FakeBroker {
  FakeBroker() : key(freshKey()) {
    std::string error;
    listener = platform::PipeListener::create(key, error);
    EXPECT_TRUE(listener) << error;
    accepted = std::async(std::launch::async, [this] {
      std::string why;
      return listener->accept(why);
    });
  }
  Outcome runWorkerAs(const std::string& installedPath) {
    WorkerLimits limits;
    limits.dial = 5s;
    limits.handshake = 500ms;
    return runWorker(
        installedPath, std::to_string(platform::ownProcessId()), key, limits, [] {},
        BrokerOrigin{platform::ownProcessId(), 0});
  }
  std::string key;
  std::unique_ptr<platform::PipeListener> listener;
  std::future<std::unique_ptr<platform::PipeConnection>> accepted;
};

TEST(Worker, RefusesABrokerOfAnotherProgramImage) {
  if (!platform::runningElevated()) GTEST_SKIP() << "the worker role needs an elevated token";
  FakeBroker broker;
  Outcome refused = broker.runWorkerAs(R"(C:\Program Files\KaloZuna\runtime\kalo-tunnel.exe)");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what, untrustedPeer().what);
}

TEST(Worker, RefusesABrokerCreatedAfterIt) {
  // A process that got the id of the worker's broker after that broker
  // ended is younger than the worker, though the worker still names that
  // id as its parent. The tests' child program listens and sends the
  // handshake; taken for the broker, it would get as far as the engine.
  if (!platform::runningElevated()) GTEST_SKIP() << "the worker role needs an elevated token";
  const std::string key = freshKey();
  platform::test_child::Listener younger(key);
  ASSERT_TRUE(younger.ready);
  WorkerLimits limits;
  limits.dial = 5s;
  limits.handshake = 2s;
  const int pid = younger.child.process.id();
  Outcome refused = runWorker(
      platform::test_child::program(), std::to_string(pid), key, limits, [] {}, BrokerOrigin{pid, 0});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what, untrustedPeer().what);
}

TEST(Worker, TakesItsBrokerInAnyLetterCaseAndThenWantsTheHandshake) {
  if (!platform::runningElevated()) GTEST_SKIP() << "the worker role needs an elevated token";
  FakeBroker broker;
  std::string self = *platform::ownExecutablePath();
  for (char& c : self) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // The image passes; no handshake comes within its limit.
  auto worker = std::async(std::launch::async, [&] { return broker.runWorkerAs(self); });
  std::unique_ptr<platform::PipeConnection> connection = broker.accepted.get();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send("\x02"));  // not the handshake byte
  Outcome refused = worker.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->what, untrustedPeer().what);

  // With the handshake the worker goes on to start the engine beside the
  // installed path, which is not there.
  FakeBroker second;
  auto started = std::async(std::launch::async, [&] { return second.runWorkerAs(self); });
  connection = second.accepted.get();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send(std::string_view(&kHandshake, 1)));
  Outcome failed = started.get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->what, "cannot start the engine");
}

// The worker role in the tests' child program, with its own parent and
// user, for the pipe of `key`, the broker `pid` and the installed path
// `installedPath`: the line it ends with.
struct ChildWorker {
  ChildWorker(const std::string& key, int pid, const std::string& installedPath)
      : child(platform::test_child::start(
            platform::test_child::spec({"worker", key, std::to_string(pid), installedPath}))) {}
  ~ChildWorker() {
    platform::killChild(child.process);
    platform::waitForChild(child.process);
  }
  std::string result() {
    auto output = platform::inputStreamFrom(child.output);
    std::string line;
    char byte = 0;
    std::size_t got = 0;
    while (line.find('\n') == std::string::npos &&
           output->readWithin(&byte, 1, got, 30s) == platform::InputStream::Status::Data) {
      line += byte;
    }
    return line;
  }
  platform::Child child;
};

TEST(Worker, TakesTheParentThatServesThePipe) {
  // This process is the broker: it started the worker, serves the pipe and
  // runs the installed path the worker is given, and sends the handshake.
  // Past its checks the worker starts the engine beside that path, which
  // is not there.
  if (!platform::runningElevated()) GTEST_SKIP() << "the worker role needs an elevated token";
  FakeBroker broker;
  ChildWorker worker(broker.key, platform::ownProcessId(), *platform::ownExecutablePath());
  ASSERT_EQ(broker.accepted.wait_for(30s), std::future_status::ready);
  std::unique_ptr<platform::PipeConnection> connection = broker.accepted.get();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send(std::string_view(&kHandshake, 1)));
  EXPECT_EQ(worker.result(), "cannot start the engine\n");
}

TEST(Worker, RefusesAPipeServerThatIsNotItsParent) {
  // The tests' child program serves the pipe, was created before the
  // worker, runs as its user and runs the installed path the worker is
  // given; but this process started the worker.
  if (!platform::runningElevated()) GTEST_SKIP() << "the worker role needs an elevated token";
  const std::string key = freshKey();
  platform::test_child::Listener other(key);
  ASSERT_TRUE(other.ready);
  ChildWorker worker(key, other.child.process.id(), platform::test_child::program());
  EXPECT_EQ(worker.result(), untrustedPeer().what + "\n");
}

}  // namespace
}  // namespace kalo::tunnel
