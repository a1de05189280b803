// Child processes: their start, their end and the watch on it.
#include "platform/process.h"
#include "platform/output_stream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

// Runs real programs through startChild and checks what the parent learns of them over pipes,
// through ExitWatch and from waitForChild. A test fills a ChildSpec, takes the Child or the
// StartFailure out of the returned variant and then talks over the streams it did not discard. A
// watch looks at the end without consuming it, so waitForChild still has to follow to collect the
// exit code and free the id.
TEST(ExitWatch, SeesTheEndWithoutReapingTheChild) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "exit 7"};
  spec.input = spec.output = spec.errors = ChildStream::Discard;
  const Process child = std::move(std::get<Child>(startChild(spec)).process);
  ExitWatch watch(child);
  EXPECT_EQ(watch.wait(5s), 7);
  EXPECT_EQ(watch.wait(5s), 7);         // still there to be seen
  EXPECT_EQ(::kill(child.id(), 0), 0);  // a zombie: the id is still its own
  EXPECT_EQ(waitForChild(child), 7);

  spec.arguments = {"-c", "sleep 30"};
  const Process sleeper = std::move(std::get<Child>(startChild(spec)).process);
  ExitWatch long_running(sleeper);
  EXPECT_EQ(long_running.wait(50ms), std::nullopt);
  // The interrupt may land before or after the wait below begins; either way that wait has to
  // return nothing, long before the sleep of 30 seconds is over.
  std::thread stopper([&] { long_running.interrupt(); });
  EXPECT_EQ(long_running.wait(), std::nullopt);
  stopper.join();
  killChild(sleeper);
  waitForChild(sleeper);
}

TEST(StartChild, ClosingTheInputEndsItForTheChild) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  spec.environment = fixedChildEnvironment();
  spec.errors = ChildStream::Discard;
  Child child = std::get<Child>(startChild(spec));
  ASSERT_TRUE(child.input.valid() && child.output.valid());
  ASSERT_TRUE(writeAll(child.input, "echoed\n"));
  // cat ends at the end of its input, so without this close the loop below would run into its poll
  // limit.
  child.closeInput();
  EXPECT_FALSE(child.input.valid());
  // Read to the end, which comes only once cat has seen the end of its input.
  std::string out;
  char buffer[64];
  ssize_t n = 0;
  pollfd ready{child.output.native(), POLLIN, 0};
  while (::poll(&ready, 1, 5000) > 0 && (n = ::read(child.output.native(), buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(n, 0) << "no end of output";
  EXPECT_EQ(out, "echoed\n");
  // If poll times out after a read, n still holds that read's count, 7 for this text, and cat is
  // still running. It must be killed or the wait would hang; SIGKILL then gives 128 + 9 = 137.
  if (n != 0) killChild(child.process);
  EXPECT_EQ(waitForChild(child.process), n == 0 ? 0 : 128 + SIGKILL);
}

TEST(StartChild, AChildThatEndsWithItsParentRunsInItsOwnProcessNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "echo $$; echo secret >&2"};
  spec.environment = fixedChildEnvironment();
  spec.errors = ChildStream::Discard;
  spec.endsWithParent = true;
  auto started = startChild(spec);
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child child = std::get<Child>(std::move(started));
  child.closeInput();
  EXPECT_FALSE(child.errors.valid());
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(child.output.native(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  child.output.reset();
  EXPECT_EQ(out, "1\n");  // the first process of its namespace
  EXPECT_EQ(waitForChild(child.process), 0);

  // The spec still has endsWithParent set, so this covers a failed launch in that mode too.
  spec.program = "/nonexistent/program";
  EXPECT_EQ(std::get<StartFailure>(startChild(spec)), StartFailure::Launch);
}

}  // namespace
}  // namespace kalo::platform
