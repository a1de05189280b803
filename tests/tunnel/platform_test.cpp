// The operating-system pieces the broker and worker stand on.
#include "platform/private_pipe.h"
#include "platform/output_stream.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "tunnel/broker.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

// 16 random bytes become 32 hex digits. A new key for each use keeps the tests' pipes apart, since
// a key that already has a listener cannot get a second one.
std::string newKey() { return tunnel::hexKey(*randomBytes(16)); }

TEST(PrivatePipe, CarriesMessagesBothWaysAndAnEmptyOneEndsADirection) {
  const std::string key = newKey();
  std::string error;
  auto listener = PipeListener::create(key, error);
  ASSERT_TRUE(listener) << error;
  std::unique_ptr<PipeConnection> client;
  // The dial runs on its own thread because accept holds this one until a client arrives. The
  // listener already exists, so the dial has something to find.
  std::thread dialler([&] { client = dialPipe(key, 2s, error); });
  auto server = listener->accept(error);
  dialler.join();
  ASSERT_TRUE(server && client) << error;

  // Both ends live in this test process, so each must report this process as its peer.
  EXPECT_EQ(server->peer()->pid, ::getpid());
  EXPECT_EQ(client->peer()->pid, ::getpid());
  EXPECT_EQ(server->peer()->uid, ::geteuid());

  ASSERT_TRUE(server->send("hello\n"));
  // Ends only the server-to-client direction. Without it the read loop below would wait for more
  // after the six bytes of "hello\n".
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
  // No client ever dials, so the interrupt alone can end the accept. The pause gives accept time
  // to be waiting already.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    listener->interrupt();
  });
  EXPECT_FALSE(listener->accept(error));
  stopper.join();
}

TEST(OutputStream, WritesEverythingAndCanBeFreedFromAReaderThatStopped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto output = outputToDescriptor(fds[1]);
  const std::string big(300000, 'x');  // several times what the pipe holds
  std::string got;
  // The reader must run alongside the write, which cannot finish until most of the 300000 bytes
  // have been drained.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    // The write end stays open, so no end of file will come: the loop stops by count, and tests
    // the size first to avoid a read that would block.
    while (got.size() < big.size() && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(output->write(big), OutputStream::Status::Written);
  reader.join();
  EXPECT_EQ(got, big);

  // Nobody reads now: the write waits until it is interrupted.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    output->interrupt();
  });
  // The read end is still open, so the full pipe makes the write wait instead of failing.
  EXPECT_EQ(output->write(big), OutputStream::Status::Interrupted);
  stopper.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ExitWatch, SeesTheEndWithoutReapingTheChild) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "exit 7"};
  spec.input = spec.output = spec.errors = ChildStream::Discard;
  const int pid = std::get<Child>(startChild(spec)).pid;
  ExitWatch watch(pid);
  EXPECT_EQ(watch.wait(5s), 7);
  EXPECT_EQ(watch.wait(5s), 7);             // still there to be seen
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);             // a zombie: the id is still its own
  // This reaps the child and must come last: afterwards the system may give the id to another
  // process.
  EXPECT_EQ(waitForChild(pid), 7);

  spec.arguments = {"-c", "sleep 30"};
  const int sleeper = std::get<Child>(startChild(spec)).pid;
  ExitWatch long_running(sleeper);
  EXPECT_EQ(long_running.wait(50ms), std::nullopt);
  // The interrupt may land before the wait below begins and must still count, or that wait would
  // last until the sleep ends and return its exit code.
  std::thread stopper([&] { long_running.interrupt(); });
  EXPECT_EQ(long_running.wait(), std::nullopt);
  stopper.join();
  killChild(sleeper);
  waitForChild(sleeper);
}

TEST(StartChild, AChildThatEndsWithItsParentRunsInItsOwnProcessNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell prints its own process id as seen from inside its namespace; the line on stderr is
  // to be discarded.
  spec.arguments = {"-c", "echo $$; echo secret >&2"};
  spec.environment = fixedChildEnvironment();
  spec.errors = ChildStream::Discard;
  spec.endsWithParent = true;
  auto started = startChild(spec);
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child child = std::get<Child>(started);
  ::close(child.stdinFd);
  // A discarded stream has no descriptor for the parent to read or close.
  EXPECT_EQ(child.stderrFd, -1);
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(child.stdoutFd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(child.stdoutFd);
  EXPECT_EQ(out, "1\n");  // the first process of its namespace
  EXPECT_EQ(waitForChild(child.pid), 0);

  // A program that cannot be run must come back as a start failure, not as a child that exits
  // early, even with the namespace still requested in spec.
  spec.program = "/nonexistent/program";
  EXPECT_EQ(std::get<StartFailure>(startChild(spec)), StartFailure::Launch);
}

}  // namespace
}  // namespace kalo::platform
