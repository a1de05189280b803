// pipe-peer: test equipment that plays the worker's end of the broker's
// pipe. Usage: pipe-peer <key> <record-file> [--reply TEXT] [--final TEXT]
//                        [--leave-after BYTES] [--linger MS]
// It connects to the pipe for <key>, whose folder must be its own user's,
// and writes every byte it reads (the
// handshake byte first) to <record-file>. It sends the line TEXT of
// --reply once the handshake has come, and the line of --final when the
// broker's direction ends, or, with --leave-after, as soon as it has read
// that many bytes, after which it exits without reading the rest; --linger
// waits that long before that last line and the exit, so that what the
// broker sends meanwhile stays unread.
#include "platform/private_pipe.h"

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::optional<std::string> reply, final;
  std::optional<std::size_t> leaveAfter;
  int lingerMs = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--reply") reply = std::string(argv[i + 1]) + "\n";
    if (flag == "--final") final = std::string(argv[i + 1]) + "\n";
    if (flag == "--leave-after") leaveAfter = std::stoul(argv[i + 1]);
    if (flag == "--linger") lingerMs = std::stoi(argv[i + 1]);
  }
  std::string error;
  auto connection = kalo::platform::dialPipe(argv[1], std::chrono::seconds(5), ::geteuid(), error);
  if (!connection) {
    std::fprintf(stderr, "pipe-peer: %s\n", error.c_str());
    return 1;
  }
  std::ofstream record(argv[2], std::ios::binary);
  char buffer[65536];
  std::size_t got = 0, total = 0;
  while (connection->input().read(buffer, sizeof buffer, got) == kalo::platform::InputStream::Status::Data) {
    record.write(buffer, static_cast<std::streamsize>(got));
    record.flush();
    if (total == 0 && reply) connection->send(*reply);
    total += got;
    if (leaveAfter && total >= *leaveAfter) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
  if (final) connection->send(*final);
  return 0;
}
