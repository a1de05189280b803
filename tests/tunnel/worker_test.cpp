#include "tunnel/worker.h"

#include "platform/install_location.h"
#include "platform/private_pipe.h"
#include "platform/random_bytes.h"
#include "tunnel/broker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace kalo::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerArguments, AcceptOnlyWellFormedProcessIdsAndKeys) {
  struct PidCase {
    std::string text;
    std::optional<unsigned> pid;
  };
  for (const PidCase& c : std::vector<PidCase>{{"1", 1u},
                                              {"4294967295", 4294967295u},
                                              {"0", std::nullopt},
                                              {"4294967296", std::nullopt},
                                              {"-1", std::nullopt},
                                              {"+5", std::nullopt},
                                              {" 5", std::nullopt},
                                              {"12a", std::nullopt},
                                              {"", std::nullopt},
                                              {"00000000001", std::nullopt}}) {
    EXPECT_EQ(parseBrokerPid(c.text), c.pid) << c.text;
  }
  EXPECT_TRUE(validPipeKey("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validPipeKey("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(validPipeKey("0123456789abcdef0123456789abcdeg"));
}

TEST(Worker, RefusesToRunWithoutAdministratorRights) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs only without root";
  EXPECT_EQ(runWorker("/opt/KaloZuna/runtime/kalo-tunnel", std::to_string(::getpid()), std::string(32, 'a'))->what,
            "untrusted runtime or peer");
}

// This process plays the broker: its pipe, its handshake.
class WorkerTest : public ::testing::Test {
 protected:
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

  Outcome work(const std::string& pid, const std::string& key, const std::string& image) {
    WorkerLimits limits;
    limits.dial = 2s;
    limits.handshake = 300ms;
    return runWorker(image, pid, key, limits, [] { ADD_FAILURE() << "no engine should run"; });
  }
  static std::string why(const Outcome& outcome) { return outcome ? outcome->what : "(clean end)"; }

  std::string key_, ownImage_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread broker_;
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
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(accepted_.load());
}

TEST_F(WorkerTest, RefusesABrokerThatIsNotTheGivenProcessOrNotTheInstalledProgram) {
  serve([](platform::PipeConnection& c) { c.send(std::string_view(&kHandshake, 1)); });
  EXPECT_EQ(why(work(std::to_string(::getppid()), key_, ownImage_)), "untrusted runtime or peer");
  broker_.join();
  serve([](platform::PipeConnection& c) { c.send(std::string_view(&kHandshake, 1)); });
  EXPECT_EQ(why(work(std::to_string(::getpid()), key_, "/opt/KaloZuna/runtime/kalo-tunnel")),
            "untrusted runtime or peer");
}

TEST_F(WorkerTest, RefusesAMissingLateOrWrongHandshake) {
  struct Case {
    std::string name;
    std::function<void(platform::PipeConnection&)> broker;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong byte", [](platform::PipeConnection& p) { p.send("\x02"); }},
           {"end without a byte", [](platform::PipeConnection& p) { p.send({}); }},
           {"late", [](platform::PipeConnection& p) {
              std::this_thread::sleep_for(600ms);
              p.send(std::string_view(&kHandshake, 1));
            }}}) {
    serve(c.broker);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(why(work(std::to_string(::getpid()), key_, ownImage_)), "untrusted runtime or peer") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 550ms) << c.name;
    broker_.join();
  }
}

TEST_F(WorkerTest, FailsAtOnceWhenThePipeDoesNotExist) {
  auto begun = std::chrono::steady_clock::now();
  EXPECT_NE(why(work(std::to_string(::getpid()), std::string(32, 'f'), ownImage_)), "(clean end)");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms);
}

}  // namespace
}  // namespace kalo::tunnel
