// The private pipe between the broker and its worker.
#include "platform/private_pipe.h"
#include "platform/random_bytes.h"
#include "tests/support/spare_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// A fresh key as the broker makes them: 16 random bytes in lower-case hex.
std::string newKey() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = *randomBytes(16);
  std::string key;
  for (unsigned char byte : bytes) {
    key.push_back(kDigits[byte >> 4]);
    key.push_back(kDigits[byte & 0x0f]);
  }
  return key;
}
std::string folderOf(const std::string& key) { return fs::path(pipePath(key)).parent_path().string(); }

TEST(PrivatePipe, CarriesMessagesBothWaysAndAnEmptyOneEndsADirection) {
  const std::string key = newKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  std::unique_ptr<PipeConnection> client;
  std::thread dialler([&] { client = dialPipe(key, 2s, ::geteuid(), error); });
  auto server = listener->accept(error);
  dialler.join();
  ASSERT_TRUE(server && client) << error;

  EXPECT_EQ(server->peer()->pid, ::getpid());
  EXPECT_EQ(client->peer()->pid, ::getpid());
  EXPECT_EQ(server->peer()->uid, ::geteuid());

  ASSERT_TRUE(server->send("hello\n"));
  ASSERT_TRUE(server->send({}));
  std::string received;
  char buffer[64];
  std::size_t got = 0;
  while (client->input().read(buffer, sizeof buffer, got) == InputStream::Status::Data) received.append(buffer, got);
  EXPECT_EQ(received, "hello\n");
  EXPECT_EQ(client->input().read(buffer, sizeof buffer, got), InputStream::Status::End);  // and stays ended

  ASSERT_TRUE(client->send("back\n"));  // the other direction is still open
  EXPECT_EQ(server->input().read(buffer, sizeof buffer, got), InputStream::Status::Data);
  EXPECT_EQ(std::string(buffer, got), "back\n");

  // A second listener for the same key cannot take the place of the first.
  EXPECT_FALSE(PipeListener::create(key, error));
}

TEST(PrivatePipe, AcceptStopsWhenInterrupted) {
  std::string error;
  auto listener = PipeListener::create(newKey(), error);
  ASSERT_TRUE(listener);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    listener->interrupt();
  });
  EXPECT_FALSE(listener->accept(error));
  stopper.join();
}

TEST(PrivatePipe, DialRetriesWhileTheListenerIsBusyForAtMostItsLimit) {
  const std::string key = newKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  // Nobody accepts: the backlog fills, and the next dial must give up at its
  // limit rather than wait for room. A dial that hangs is freed by taking
  // the listener away.
  auto dialWithin = [&](std::chrono::milliseconds limit) {
    auto dial = std::async(std::launch::async, [&key, limit] {
      std::string why;
      const auto begun = std::chrono::steady_clock::now();
      auto connection = dialPipe(key, limit, ::geteuid(), why);
      return std::make_pair(std::move(connection), std::chrono::steady_clock::now() - begun);
    });
    if (dial.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "the dial did not give up";
      listener.reset();
    }
    return dial.get();
  };
  std::vector<std::unique_ptr<PipeConnection>> waiting;
  std::chrono::steady_clock::duration took{};
  for (int i = 0; i < 64 && listener; ++i) {
    auto [connection, time] = dialWithin(150ms);
    if (!connection) {
      took = time;
      break;
    }
    waiting.push_back(std::move(connection));
  }
  ASSERT_TRUE(listener);
  ASSERT_FALSE(waiting.empty());
  ASSERT_LT(waiting.size(), 64u);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);

  // Room again while a dial waits: it gets in, with a blocking descriptor
  // that a child can write to.
  std::thread acceptOne([&] {
    std::this_thread::sleep_for(200ms);
    std::string why;
    auto accepted = listener->accept(why);
    EXPECT_TRUE(accepted) << why;
  });
  auto [late, time] = dialWithin(2s);
  acceptOne.join();
  ASSERT_TRUE(late);
  EXPECT_GE(time, 150ms);
  EXPECT_EQ(::fcntl(late->handle().native(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(PrivatePipe, DialRefusesAFolderThatIsNotItsOwnersAlone) {
  const std::string key = newKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  const std::string folder = folderOf(key), moved = folder + ".moved";
  const unsigned other = ::geteuid() == 0 ? test_users::spareUser() : ::geteuid() + 1;
  struct Case {
    std::string name;
    std::function<void()> prepare, undo;
    unsigned owner = ::geteuid();
  };
  for (const Case& c : std::vector<Case>{
           {"another owner expected", [] {}, [] {}, other},
           {"others may enter", [&] { fs::permissions(folder, fs::perms(0711)); },
            [&] { fs::permissions(folder, fs::perms(0700)); }},
           {"a link to the folder",
            [&] {
              fs::rename(folder, moved);
              fs::create_directory_symlink(moved, folder);
            },
            [&] {
              fs::remove(folder);
              fs::rename(moved, folder);
            }},
       }) {
    c.prepare();
    std::string why;
    EXPECT_FALSE(dialPipe(key, 200ms, c.owner, why)) << c.name;
    c.undo();
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    EXPECT_FALSE(dialPipe(key, 200ms, ::geteuid(), error)) << "folder of another user";
    EXPECT_TRUE(dialPipe(key, 200ms, other, error)) << "that user's own";
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(dialPipe(key, 200ms, ::geteuid(), error)) << error;
}

TEST(PrivatePipe, SendGivesUpOnAPeerThatStopsReading) {
  const std::string key = newKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  auto client = dialPipe(key, 2s, ::geteuid(), error);
  auto server = listener->accept(error);
  ASSERT_TRUE(client && server) << error;
  ASSERT_TRUE(server->send("small", 1s));
  const std::string big(8 << 20, 'x');  // far more than the socket holds
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->send(big, 200ms));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
}

// Makes the pipe for `key` in a child that then dies as a killed broker
// would, leaving its folder; as user `uid` when it is not this one.
void leaveKilledListener(const std::string& key, unsigned uid = ::geteuid()) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid() && !test_users::becomeUser(uid)) ::_exit(2);
    std::string why;
    auto listener = PipeListener::create(key, why);
    if (!listener) ::_exit(3);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(pipePath(key)));
}

TEST(PrivatePipe, TakesAwayOnlyTheFoldersThatItsUsersKilledListenersLeft) {
  const std::string live = newKey(), killed = newKey(), linked = newKey(), crowded = newKey(), foreign = newKey();
  std::string error;
  auto listener = PipeListener::create(live, error);
  ASSERT_TRUE(listener) << error;
  leaveKilledListener(killed);
  // A link in a folder's place, to a folder that is stale but named otherwise.
  leaveKilledListener(linked);
  const std::string target = folderOf(linked) + "-moved";
  fs::rename(folderOf(linked), target);
  fs::create_directory_symlink(target, folderOf(linked));
  // A stale folder that holds something else besides.
  leaveKilledListener(crowded);
  std::ofstream(folderOf(crowded) + "/note") << "kept";
  if (::geteuid() == 0) leaveKilledListener(foreign, test_users::spareUser());

  // (A broker of a test running beside this one may take the stale folder
  // first, so the count says nothing here.)
  removeStalePipeFolders();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folderOf(killed))));
  EXPECT_TRUE(fs::exists(pipePath(live)));
  EXPECT_TRUE(fs::is_symlink(folderOf(linked)));
  EXPECT_TRUE(fs::exists(target + "/pipe"));
  EXPECT_TRUE(fs::exists(folderOf(crowded) + "/note"));
  EXPECT_TRUE(fs::exists(pipePath(crowded)));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(pipePath(foreign)));
  }

  for (const std::string& key : {linked, crowded, foreign}) fs::remove_all(folderOf(key));
  fs::remove_all(target);
  // The live listener still takes its own folder away when it goes.
  listener.reset();
  EXPECT_FALSE(fs::exists(folderOf(live)));
}

}  // namespace
}  // namespace kalo::platform
