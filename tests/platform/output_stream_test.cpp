// Output streams that a reader who stopped reading cannot hold for good.
#include "platform/output_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace kalo::platform {
namespace {

using namespace std::chrono_literals;

TEST(OutputStream, WritesEverythingAndCanBeFreedFromAReaderThatStopped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Handle readEnd(fds[0]), writeEnd(fds[1]);
  auto output = outputStreamTo(writeEnd);
  const std::string big(300000, 'x');  // several times what the pipe holds
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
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
  EXPECT_EQ(output->write(big), OutputStream::Status::Interrupted);
  stopper.join();
  // Or it gives up by itself at its limit.
  auto limited = outputStreamTo(writeEnd);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(limited->writeWithin(big, 150ms), OutputStream::Status::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 150ms);
}

}  // namespace
}  // namespace kalo::platform
