#include "tunnel/broker.h"

#include "platform/output_stream.h"
#include "platform/private_pipe.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace kalo::tunnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lines as readStdinLines hands them over, with `slots` places in the queue.
struct Split {
  std::vector<std::string> lines;
  bool stoppedEarly = false;  // it refused a line or gave up before the end of the bytes
};

Split splitInput(const std::string& bytes, std::size_t slots = 100) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const platform::Handle readEnd(fds[0]);
  platform::Handle writeEnd(fds[1]);
  std::thread writer([&] {
    platform::writeAll(writeEnd, bytes);
    writeEnd.reset();
  });
  auto input = platform::inputStreamFrom(readEnd);
  Split out;
  readStdinLines(*input, [&](std::string line) {
    if (out.lines.size() >= slots) return false;
    out.lines.push_back(std::move(line));
    return true;
  });
  // Whatever is left unread shows that reading stopped early.
  char rest[65536];
  out.stoppedEarly = ::read(readEnd.native(), rest, 1) > 0;
  while (::read(readEnd.native(), rest, sizeof rest) > 0) {
  }
  writer.join();
  return out;
}

TEST(ReadStdinLines, HandsOverEachLineWithOneLineFeed) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string longest(81919, 'a');
  for (const Case& c : std::vector<Case>{
           {"crlf", "one\r\ntwo\n", {"one\n", "two\n"}},
           {"empty line", "\n\nx\n", {"\n", "\n", "x\n"}},
           {"unterminated last", "x\ny", {"x\n", "y\n"}},
           {"longest line", longest + "\n", {longest + "\n"}},
           {"too long ends the input", "first\n" + std::string(81920, 'b') + "\nnever\n", {"first\n"}},
       }) {
    EXPECT_EQ(splitInput(c.input).lines, c.lines) << c.name;
  }
}

TEST(ReadStdinLines, DropsTheLineAFullQueueRefusesAndStopsReading) {
  std::string input;
  for (int i = 1; i <= 5; ++i) input += "line" + std::to_string(i) + "\n";
  input += std::string(200000, 'z') + "\n";  // more than a pipe holds: unread after the stop
  Split split = splitInput(input, 4);
  EXPECT_EQ(split.lines, (std::vector<std::string>{"line1\n", "line2\n", "line3\n", "line4\n"}));
  EXPECT_TRUE(split.stoppedEarly);
}

TEST(HexKey, WritesTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(hexKey(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

// An elevator whose launch the test scripts.
class ScriptedElevator final : public platform::Elevator {
 public:
  std::function<std::variant<platform::Process, platform::ElevationFailure>(const std::vector<std::string>&)> onLaunch;
  std::variant<platform::Process, platform::ElevationFailure> launch(const std::string& program,
                                                                     const std::vector<std::string>& arguments,
                                                                     const std::string& folder) override {
    {
      std::lock_guard lock(mutex_);
      program_ = program;
      arguments_ = arguments;
      folder_ = folder;
    }
    return onLaunch(arguments);
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  // Waits as a launch behind an open elevation prompt does: until
  // interrupted (or, should that never come, for longer than a test runs).
  platform::ElevationFailure awaitInterrupt() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return interrupted_; });
    return platform::ElevationFailure{"the prompt was left open"};
  }
  bool interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }
  std::vector<std::string> arguments() {
    std::lock_guard lock(mutex_);
    return arguments_;
  }
  std::string program() {
    std::lock_guard lock(mutex_);
    return program_;
  }
  std::string folder() {
    std::lock_guard lock(mutex_);
    return folder_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string program_, folder_;
  std::vector<std::string> arguments_;
  bool interrupted_ = false;
};

// What the broker writes to the app, kept for the test; `stallFirst` holds
// the first write back for a while, as a slow reader would.
class RecordingOutput final : public platform::OutputStream {
 public:
  std::chrono::milliseconds stallFirst{0};
  Status write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    if (writes_++ == 0 && stallFirst.count() > 0 && changed_.wait_for(lock, stallFirst, [&] { return interrupted_; })) {
      return Status::Interrupted;
    }
    if (interrupted_) return Status::Interrupted;
    text_.append(bytes);
    return Status::Written;
  }
  Status writeWithin(std::string_view bytes, std::chrono::milliseconds) override { return write(bytes); }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    interrupted_ = false;
    writes_ = 0;
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int writes_ = 0;
  bool interrupted_ = false;
};

int startProgram(const std::string& program, const std::vector<std::string>& arguments) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.environment = platform::fixedChildEnvironment();
  spec.input = spec.output = spec.errors = platform::ChildStream::Discard;
  return std::get<platform::Child>(platform::startChild(spec)).process.id();
}

// The broker in this process, its input and output on pipes the test holds.
class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() {
    char pattern[] = "/tmp/kalo-broker-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    record_ = dir_ + "/peer-record";
    openInput();
  }
  ~BrokerTest() override {
    for (int pid : started_) {
      ::kill(pid, SIGKILL);
      platform::waitForChild(platform::Process(pid));
    }
    closeInput();
    brokerEnd_.reset();
    fs::remove_all(dir_);
  }

  // The worker's part played by pipe-peer, started as the elevated program.
  void peerWorker(std::vector<std::string> extra = {}) {
    elevator_.onLaunch =
        [this,
         extra](const std::vector<std::string>& args) -> std::variant<platform::Process, platform::ElevationFailure> {
      std::vector<std::string> peerArgs{args.at(2), record_};
      peerArgs.insert(peerArgs.end(), extra.begin(), extra.end());
      return remember(startProgram(KALO_PIPE_PEER_PATH, peerArgs));
    };
  }
  platform::Process remember(int pid) {
    std::lock_guard lock(mutex_);
    started_.push_back(pid);
    return platform::Process(pid);
  }

  // A fresh pipe for the app's side.
  void openInput() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    brokerEnd_ = platform::Handle(fds[0]);
    appEnd_ = platform::Handle(fds[1]);
  }
  void write(const std::string& bytes) { platform::writeAll(appEnd_, bytes); }
  void closeInput() { appEnd_.reset(); }

  Outcome run(std::chrono::milliseconds connectLimit = 10s, std::chrono::milliseconds endLimit = 5s,
              std::chrono::milliseconds writeLimit = 5s) {
    // The broker interrupts its input and output on the way out.
    input_ = platform::inputStreamFrom(brokerEnd_);
    output_.reset();
    BrokerSetup setup{
        "/opt/KaloZuna/runtime/kalo-tunnel", *input_, output_, elevator_, connectLimit, endLimit, writeLimit};
    return runBroker(setup);
  }

  std::string record() {
    std::ifstream in(record_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string output() { return output_.text(); }
  static std::string why(const Outcome& outcome) { return outcome ? outcome->what : "(clean end)"; }

  std::string dir_, record_;
  platform::Handle brokerEnd_, appEnd_;  // the pipe from the app to the broker
  std::unique_ptr<platform::InputStream> input_;
  ScriptedElevator elevator_;
  RecordingOutput output_;
  std::mutex mutex_;
  std::vector<int> started_;
};

TEST_F(BrokerTest, RelaysLinesToTheCheckedWorkerAndItsOutputBack) {
  peerWorker({"--reply", "{\"state\":\"connected\"}", "--final", "{\"state\":\"disconnected\"}"});
  const std::string longest(81919, 'x');
  std::thread app([&] {
    write("first\r\n\n" + longest + "\n");
    for (int i = 0; i < 500 && record().size() < 1 + 6 + 1 + longest.size() + 1; ++i) std::this_thread::sleep_for(10ms);
    write(std::string(81920, 'y') + "\nnever relayed\n");  // too long: the end of input
  });
  Outcome outcome = run();
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_EQ(record(),
            "\x01"
            "first\n\n" +
                longest + "\n");
  // The engine's final frame, written after the end of input, is not lost.
  EXPECT_EQ(output(), "{\"state\":\"connected\"}\n{\"state\":\"disconnected\"}\n");

  const std::vector<std::string> args = elevator_.arguments();
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--worker");
  EXPECT_EQ(args[1], std::to_string(::getpid()));
  EXPECT_EQ(args[2].size(), 32u);
  EXPECT_EQ(args[2].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(elevator_.program(), "/opt/KaloZuna/runtime/kalo-tunnel");
  EXPECT_EQ(elevator_.folder(), "/opt/KaloZuna/runtime");
  EXPECT_FALSE(fs::exists(platform::pipePath(args[2])));  // removed on the way out
  EXPECT_FALSE(fs::exists(fs::path(platform::pipePath(args[2])).parent_path()));
}

TEST_F(BrokerTest, MakesAPipeOnlyItsUserCanReach) {
  std::atomic<bool> checked{false};
  elevator_.onLaunch =
      [&](const std::vector<std::string>& args) -> std::variant<platform::Process, platform::ElevationFailure> {
    struct stat folder {
    }, socket{};
    const std::string path = platform::pipePath(args.at(2));
    EXPECT_EQ(::lstat(fs::path(path).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(::lstat(path.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    checked = true;
    return platform::ElevationFailure{"done looking"};
  };
  run();
  EXPECT_TRUE(checked.load());
}

TEST_F(BrokerTest, EndsCleanlyWhenTheWorkerClosesThePipe) {
  peerWorker({"--reply", "{\"state\":\"disconnected\"}"});
  std::thread app([&] {
    write("{\"token\":\"a\"}\n");
    // pipe-peer ends only at the end of its input, so stop it from outside.
    for (int i = 0; i < 500 && record().size() < 15; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex_);
    ::kill(started_.at(0), SIGTERM);
  });
  Outcome outcome = run();
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_EQ(record(), "\x01{\"token\":\"a\"}\n");
}

TEST_F(BrokerTest, WaitsForTheLastFramesToReachTheAppAfterTheWorkerEnds) {
  // The app reads slowly: the worker's last frame is written and the worker
  // gone while the first frame is still on its way out.
  output_.stallFirst = 300ms;
  peerWorker({"--reply", "{\"state\":\"connected\"}", "--final", "{\"state\":\"disconnected\"}"});
  std::thread app([&] {
    write("{\"token\":\"a\"}\n");
    for (int i = 0; i < 500 && record().size() < 15; ++i) std::this_thread::sleep_for(10ms);
    closeInput();
  });
  Outcome outcome = run();
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_EQ(output(), "{\"state\":\"connected\"}\n{\"state\":\"disconnected\"}\n");
}

TEST_F(BrokerTest, EndsWithinItsLimitWhenTheAppStopsReading) {
  output_.stallFirst = std::chrono::hours(1);
  peerWorker({"--reply", "{\"state\":\"connected\"}"});
  std::thread app([&] {
    write("{\"token\":\"a\"}\n");
    for (int i = 0; i < 500 && record().size() < 15; ++i) std::this_thread::sleep_for(10ms);
    closeInput();
  });
  auto begun = std::chrono::steady_clock::now();
  Outcome outcome = run(10s, 500ms);
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

TEST_F(BrokerTest, EndsCleanlyWhenTheWorkerLeavesWithLinesUnread) {
  // The worker reads the first line only and goes, leaving the second
  // unread (its pipe is reset) and the third to meet a pipe that is gone.
  // That is the worker's end, not a failure.
  peerWorker({"--final", "{\"state\":\"disconnected\"}", "--leave-after", "15", "--linger", "300"});
  std::thread app([&] {
    write("{\"token\":\"a\"}\n");  // 14 bytes after the handshake byte
    for (int i = 0; i < 500 && record().size() < 15; ++i) std::this_thread::sleep_for(10ms);
    write("{\"token\":\"b\"}\n");
    int peer;
    {
      std::lock_guard lock(mutex_);
      peer = started_.at(0);
    }
    platform::ExitWatch(platform::Process(peer)).wait(5s);
    write("{\"token\":\"c\"}\n");
  });
  Outcome outcome = run();
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_EQ(output(), "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(record(), "\x01{\"token\":\"a\"}\n");
}

TEST_F(BrokerTest, FailsWithinItsLimitWhenTheWorkerStopsReading) {
  // The worker takes the handshake and then reads nothing more.
  peerWorker({"--leave-after", "1", "--linger", "30000"});
  std::thread app([&] {
    for (int i = 0; i < 500 && record().empty(); ++i) std::this_thread::sleep_for(10ms);
    const std::string line(81919, 'x');
    for (int i = 0; i < 12; ++i) write(line + "\n");
  });
  // Should the broker hang in its write, the worker's end frees it.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex_);
    if (!done && !started_.empty()) ::kill(started_.at(0), SIGKILL);
  });
  const auto begun = std::chrono::steady_clock::now();
  Outcome outcome = run(10s, 300ms, 300ms);
  done = true;
  guard.join();
  // The broker stopped reading its input: take the rest, so the app ends.
  std::thread drain([&] {
    char buffer[65536];
    while (::read(brokerEnd_.native(), buffer, sizeof buffer) > 0) {
    }
  });
  app.join();
  closeInput();
  drain.join();
  EXPECT_EQ(why(outcome), "cannot write to the worker");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

TEST(WriteErrorLine, WritesTheLineOrGivesUpOnAnAppThatDoesNotRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const platform::Handle appEnd(fds[1]);
  auto output = platform::outputStreamTo(appEnd);
  EXPECT_TRUE(writeErrorLine(*output, 1s));
  char buffer[65536];
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), static_cast<ssize_t>(kErrorLine.size()));
  EXPECT_EQ(std::string_view(buffer, kErrorLine.size()), kErrorLine);

  const std::string fill(4096, 'f');
  while (::write(fds[1], fill.data(), fill.size()) > 0) {
  }
  const auto begun = std::chrono::steady_clock::now();
  auto written = std::async(std::launch::async, [&] { return writeErrorLine(*output, 200ms); });
  if (written.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the error line waits for the app";
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
  }
  EXPECT_FALSE(written.get());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  ::close(fds[0]);
}

TEST_F(BrokerTest, FailsWhenTheElevationIsRefused) {
  elevator_.onLaunch =
      [](const std::vector<std::string>&) -> std::variant<platform::Process, platform::ElevationFailure> {
    return platform::ElevationFailure{"cancelled"};
  };
  EXPECT_EQ(why(run()), "cancelled");

  // pkexec's answer for a refusal is its exit code, before any connection.
  elevator_.onLaunch =
      [this](const std::vector<std::string>&) -> std::variant<platform::Process, platform::ElevationFailure> {
    return remember(startProgram("/bin/sh", {"-c", "exit 126"}));
  };
  EXPECT_EQ(why(run()), "elevation refused");
}

TEST_F(BrokerTest, RefusesAClientThatIsNotTheLaunchedWorker) {
  std::unique_ptr<platform::PipeConnection> rogue;
  elevator_.onLaunch =
      [&](const std::vector<std::string>& args) -> std::variant<platform::Process, platform::ElevationFailure> {
    std::string error;
    rogue =
        platform::dialPipe(args.at(2), 2s, ::geteuid(), error);  // this process, not the launched one, connects first
    EXPECT_TRUE(rogue) << error;
    return remember(startProgram("/bin/sleep", {"30"}));
  };
  EXPECT_EQ(why(run()), "untrusted runtime or peer");
  ASSERT_TRUE(rogue);
  char byte;
  std::size_t got = 0;
  EXPECT_EQ(rogue->input().readWithin(&byte, 1, got, 2s), platform::InputStream::Status::End);  // no handshake
}

TEST_F(BrokerTest, GivesUpWhenTheWorkerNeitherConnectsNorEndsInTime) {
  elevator_.onLaunch =
      [this](const std::vector<std::string>&) -> std::variant<platform::Process, platform::ElevationFailure> {
    return remember(startProgram("/bin/sleep", {"30"}));
  };
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(why(run(400ms)), "UAC timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
}

TEST_F(BrokerTest, KeepsFourLinesWaitingForTheWorkerAndRelaysThemInOrder) {
  // The worker comes late; four lines wait meanwhile and none is lost.
  elevator_.onLaunch =
      [this](const std::vector<std::string>& args) -> std::variant<platform::Process, platform::ElevationFailure> {
    std::this_thread::sleep_for(300ms);
    return remember(startProgram(KALO_PIPE_PEER_PATH, {args.at(2), record_}));
  };
  std::thread app([&] {
    write("1\n2\n3\n4\n");
    for (int i = 0; i < 500 && record().size() < 9; ++i) std::this_thread::sleep_for(10ms);
    closeInput();
  });
  Outcome outcome = run();
  app.join();
  EXPECT_FALSE(outcome) << why(outcome);
  EXPECT_EQ(record(),
            "\x01"
            "1\n2\n3\n4\n");
}

TEST_F(BrokerTest, EndsWithoutWaitingForTheAnswerToAnOpenElevationPrompt) {
  // The prompt is open when the app's input ends, and when the limit for
  // the worker runs out: the broker ends in both cases without its answer.
  for (bool inputEnds : {true, false}) {
    SCOPED_TRACE(inputEnds ? "input ends" : "limit");
    ScriptedElevator prompt;
    prompt.onLaunch =
        [&](const std::vector<std::string>&) -> std::variant<platform::Process, platform::ElevationFailure> {
      return prompt.awaitInterrupt();
    };
    if (inputEnds) closeInput();
    input_ = platform::inputStreamFrom(brokerEnd_);
    output_.reset();
    auto begun = std::chrono::steady_clock::now();
    Outcome outcome = runBroker(
        BrokerSetup{"/opt/KaloZuna/runtime/kalo-tunnel", *input_, output_, prompt, inputEnds ? 20s : 200ms, 5s, 5s});
    EXPECT_EQ(why(outcome), inputEnds ? "(clean end)" : "UAC timeout");
    EXPECT_TRUE(prompt.interrupted());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "the broker waited for the prompt";
    closeInput();
    brokerEnd_.reset();
    openInput();
  }
}

TEST_F(BrokerTest, EndsAtOnceWhenTheInputEndsBeforeTheWorkerIsIn) {
  // Four lines wait, the fifth ends the input; or the input simply ends.
  for (const std::string& input : {std::string("1\n2\n3\n4\n5\n"), std::string("")}) {
    std::atomic<bool> launched{false};
    elevator_.onLaunch =
        [&](const std::vector<std::string>&) -> std::variant<platform::Process, platform::ElevationFailure> {
      launched = true;
      return remember(startProgram("/bin/sleep", {"30"}));
    };
    std::thread app([&] {
      write(input);
      if (input.empty()) closeInput();
    });
    auto begun = std::chrono::steady_clock::now();
    Outcome outcome = run();
    app.join();
    EXPECT_FALSE(outcome) << why(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_TRUE(output().empty());
    closeInput();
    brokerEnd_.reset();
    openInput();
  }
}

}  // namespace
}  // namespace kalo::tunnel
