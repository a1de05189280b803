/*
 * Runs the worker role against brokers played by the tests and checks, by the failure text it
 * returns, which ones it refuses. The fixture's broker is a thread of this same process, listening
 * on a pipe made in SetUp, while the worker runs on the test's own thread. Where owner, mode or
 * listening user must vary, a forked child builds the pipe's folder and socket by hand instead. An
 * accepted broker shows itself by the later failure to start the engine.
 */
#include "tunnel/worker.h"

#include "platform/install_location.h"
#include "platform/private_pipe.h"
#include "platform/random_bytes.h"
#include "tests/support/spare_user.h"
#include "tunnel/broker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kalo::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerArguments, AcceptOnlyWellFormedProcessIdsAndKeys) {
  struct PidCase {
    std::string text;
    std::optional<unsigned> pid;
  };
  // The value decides, not the number of digits: 4294967295 is the largest 32-bit number and
  // passes even with two leading zeros, while 4294967296 is one too many with or without them.
  // Zero is refused however it is written.
  for (const PidCase& c : std::vector<PidCase>{{"1", 1u},
                                               {"4294967295", 4294967295u},
                                               {"0", std::nullopt},
                                               {"4294967296", std::nullopt},
                                               {"-1", std::nullopt},
                                               {"+5", std::nullopt},
                                               {" 5", std::nullopt},
                                               {"12a", std::nullopt},
                                               {"", std::nullopt},
                                               {"00000000001", 1u},
                                               {"004294967295", 4294967295u},
                                               {"0004294967296", std::nullopt},
                                               {"000", std::nullopt}}) {
    EXPECT_EQ(parseBrokerPid(c.text), c.pid) << c.text;
  }
  // The refused keys each depart from this one in a single way: upper-case letters, 31 characters,
  // 33 characters, and a last character that is no hexadecimal digit.
  EXPECT_TRUE(validPipeKey("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validPipeKey("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcdeg"));
}

TEST(Worker, RefusesToRunWithoutAdministratorRights) {
  // A pipe is there to be found, so only the rights check can refuse.
  const std::string key = hexKey(*platform::randomBytes(16));
  std::string error;
  auto listener = platform::PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  // getppid is read at each call, so in the forked child below it names this test process, which
  // made the pipe.
  auto attempt = [&key] {
    Outcome outcome = runWorker("/opt/KaloZuna/runtime/kalo-tunnel", std::to_string(::getppid()), key);
    return outcome ? outcome->what : "(clean end)";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(attempt(), "untrusted runtime or peer");
    return;
  }
  // As root: in a child that has given up root for the user "nobody",
  // whose the pipe then is, so that the worker would reach it.
  const std::string pipe = platform::pipePath(key);
  ASSERT_EQ(::chown(std::filesystem::path(pipe).parent_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(pipe.c_str(), 65534, 65534), 0);
  // The child inherits a copy of this process, so it leaves through _exit, which skips the
  // parent's exit handlers and destructors. Its exit code tells the cases apart: 0 refused as
  // expected, 1 a clean end, 2 the user could not be changed, 3 some other failure.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!test_users::becomeUser(65534)) ::_exit(2);
    const std::string what = attempt();
    ::_exit(what == "untrusted runtime or peer" ? 0 : what == "(clean end)" ? 1 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child exited by itself and was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// This process plays the broker: its pipe, its handshake.
class WorkerTest : public ::testing::Test {
 protected:
  // After a skip listener_ stays null, but TearDown still runs; it touches the listener only when
  // a broker thread was started.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the worker role runs only with administrator rights (root)";
    key_ = hexKey(*platform::randomBytes(16));
    std::string error;
    listener_ = platform::PipeListener::create(key_, error);
    ASSERT_TRUE(listener_) << error;
    ownImage_ = *platform::ownExecutablePath();
  }
  void TearDown() override {
    if (broker_.joinable()) {
      // Interrupt before joining: a thread still waiting in accept for a worker that never came
      // would hold the join.
      listener_->interrupt();
      broker_.join();
    }
  }

  // Accepts the worker and then does `act` with the connection.
  void serve(std::function<void(platform::PipeConnection&)> act) {
    broker_ = std::thread([this, act] {
      std::string error;
      std::unique_ptr<platform::PipeConnection> connection = listener_->accept(error);
      accepted_ = connection != nullptr;
      if (connection) act(*connection);
    });
  }

  // The worker in this process, taking this process (the test's broker)
  // for its parent unless `origin` says otherwise.
  Outcome work(const std::string& pid, const std::string& key, const std::string& image,
               std::optional<BrokerOrigin> origin = std::nullopt) {
    // The timing checks below lean on these limits: a change here must keep 300ms under the 550ms
    // bound and the 600ms late handshake, and the dial limit well above 500ms.
    WorkerLimits limits;
    limits.dial = 2s;
    limits.handshake = 300ms;
    return runWorker(
        image, pid, key, limits, [] { ADD_FAILURE() << "no engine should run"; },
        origin.value_or(BrokerOrigin{::getpid(), ::geteuid()}));
  }
  static std::string why(const Outcome& outcome) { return outcome ? outcome->what : "(clean end)"; }

  std::string key_, ownImage_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread broker_;
  // Written by the broker thread and read by the test's thread, hence atomic.
  std::atomic<bool> accepted_{false};
};

TEST_F(WorkerTest, RefusesBadArgumentsWithoutTouchingThePipe) {
  serve([](platform::PipeConnection&) {});
  const std::string self = std::to_string(::getpid());
  std::string upper = key_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [pid, key] : std::vector<std::pair<std::string, std::string>>{
           {"0", key_}, {"x", key_}, {self, upper}, {self, key_.substr(1)}}) {
    EXPECT_EQ(why(work(pid, key, ownImage_)), "untrusted runtime or peer") << pid << " " << key;
  }
  // Gives the accept thread time to record a connection, so that a false flag does not merely mean
  // it had not run yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(accepted_.load());
}

TEST_F(WorkerTest, RefusesABrokerThatIsNotTheGivenProcessOrNotTheInstalledProgram) {
  // The right handshake is sent in both attempts, so a refusal cannot come from a missing one. The
  // first attempt names another process id, the second another image.
  serve([](platform::PipeConnection& c) { c.send(std::string_view(&kHandshake, 1)); });
  EXPECT_EQ(why(work(std::to_string(::getppid()), key_, ownImage_)), "untrusted runtime or peer");
  // serve assigns to broker_, and assigning over a thread that is still joinable ends the program.
  broker_.join();
  serve([](platform::PipeConnection& c) { c.send(std::string_view(&kHandshake, 1)); });
  EXPECT_EQ(why(work(std::to_string(::getpid()), key_, "/opt/KaloZuna/runtime/kalo-tunnel")),
            "untrusted runtime or peer");
}

// A listener at the pipe's place in a forked child, which plays a broker:
// the folder made by root with the owner and mode given (or a link in its
// place to such a folder), the socket bound by root, the listening done as
// `listenerUid`. It sends the handshake to whoever connects.
class ChildListener {
 public:
  // The defaults describe a broker that root's worker accepts; a case changes what it wants to
  // test.
  struct Shape {
    unsigned folderOwner = 0;
    unsigned folderMode = 0700;
    bool linked = false;
    unsigned listenerUid = 0;
  };
  ChildListener(const std::string& key, const Shape& shape) {
    folder_ = std::filesystem::path(platform::pipePath(key)).parent_path().string();
    // With a link, the socket lies in the "-real" folder and folder_, where the worker looks, is
    // only the link to it.
    real_ = shape.linked ? folder_ + "-real" : folder_;
    const std::string socketPath = real_ + "/pipe";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is left alone, so the path stays terminated even
    // when cut.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(20);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // The mode is set apart from mkdir because the umask could trim it. The user changes after
      // bind, since that user may have no right to write in the folder, and before listen, since
      // the kernel records the listener's credentials at that call.
      if (::mkdir(real_.c_str(), 0700) != 0 || ::chown(real_.c_str(), shape.folderOwner, shape.folderOwner) != 0 ||
          ::chmod(real_.c_str(), shape.folderMode) != 0 ||
          (shape.linked && ::symlink(real_.c_str(), folder_.c_str()) != 0) ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          (shape.listenerUid != 0 && !test_users::becomeUser(shape.listenerUid)) || ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      // Sent only once listen has succeeded, so the worker cannot dial too early.
      [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
      const int connection = ::accept(fd, nullptr, nullptr);
      ::send(connection, &kHandshake, 1, MSG_NOSIGNAL);
      char buffer[256];
      // Keeps the connection open until the worker closes its side.
      while (::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // If a setup step fails, the child exits without writing. With the parent's own write end
    // closed, the read then returns 0 and ready_ stays false.
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ChildListener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // For a link this removes the link alone, so the real folder needs its own call; without a
    // link the second call finds nothing.
    std::filesystem::remove_all(folder_);
    std::filesystem::remove_all(real_);
  }
  bool ready() const { return ready_; }
  int pid() const { return pid_; }

 private:
  std::string folder_, real_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(WorkerTest, TakesForItsBrokerOnlyItsParentListeningAsItsUserInTheUsersOwnFolder) {
  const unsigned user = test_users::spareUser();
  struct Case {
    std::string name;
    ChildListener::Shape shape;
    unsigned brokerUser;
    bool listenerIsParent;
    bool accepted;
  };
  // Each refused row differs from the first row in one thing only. The third row shows that root
  // may listen in the user's folder, though the broker's user is not root.
  for (const Case& c : std::vector<Case>{
           {"root's broker", {0, 0700, false, 0}, 0, true, true},
           {"the user's broker", {user, 0700, false, user}, user, true, true},
           {"root listening for the user", {user, 0700, false, 0}, user, true, true},
           {"listening as another user", {0, 0700, false, user}, 0, true, false},
           {"another user's folder", {user, 0700, false, 0}, 0, true, false},
           {"a folder others may enter", {0, 0755, false, 0}, 0, true, false},
           {"a link in the folder's place", {0, 0700, true, 0}, 0, true, false},
           {"not the worker's parent", {0, 0700, false, 0}, 0, false, false},
       }) {
    const std::string key = hexKey(*platform::randomBytes(16));
    ChildListener broker(key, c.shape);
    ASSERT_TRUE(broker.ready()) << c.name;
    // For the last row the process id argument still matches the listener; only the expected
    // parent differs.
    const BrokerOrigin origin{c.listenerIsParent ? broker.pid() : ::getpid(), c.brokerUser};
    // Its image is this test program's, so an accepted broker gets as far
    // as the engine, which is not beside the test program.
    EXPECT_EQ(why(work(std::to_string(broker.pid()), key, ownImage_, origin)),
              c.accepted ? "cannot start the engine" : "untrusted runtime or peer")
        << c.name;
  }
}

TEST_F(WorkerTest, RefusesAMissingLateOrWrongHandshake) {
  struct Case {
    std::string name;
    std::function<void(platform::PipeConnection&)> broker;
  };
  for (const Case& c : std::vector<Case>{{"wrong byte", [](platform::PipeConnection& p) { p.send("\x02"); }},
                                         {"end without a byte", [](platform::PipeConnection& p) { p.send({}); }},
                                         {"late", [](platform::PipeConnection& p) {
                                            std::this_thread::sleep_for(600ms);
                                            p.send(std::string_view(&kHandshake, 1));
                                          }}}) {
    serve(c.broker);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(why(work(std::to_string(::getpid()), key_, ownImage_)), "untrusted runtime or peer") << c.name;
    // The bound lies between the 300ms handshake limit and the late byte at 600ms, so the worker
    // must have given up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 550ms) << c.name;
    broker_.join();
  }
}

TEST_F(WorkerTest, FailsAtOnceWhenThePipeDoesNotExist) {
  auto begun = std::chrono::steady_clock::now();
  // The key is well formed but has no listener. Any failure text will do; the time shows that the
  // 2s dial limit was not waited out.
  EXPECT_NE(why(work(std::to_string(::getpid()), std::string(32, 'f'), ownImage_)), "(clean end)");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms);
}

}  // namespace
}  // namespace kalo::tunnel
