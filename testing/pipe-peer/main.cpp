// pipe-peer: test equipment that plays the worker's end of the broker's
// pipe. Usage: pipe-peer <key> <record-file> [reply] [final]
// It connects to the pipe for <key>, writes every byte it reads (the
// handshake byte first) to <record-file>, sends [reply] once the handshake
// has come, and [final] after the broker's end of input, then exits 0.
#include "platform/private_pipe.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string error;
  auto connection = kalo::platform::dialPipe(argv[1], std::chrono::seconds(5), error);
  if (!connection) {
    std::fprintf(stderr, "pipe-peer: %s\n", error.c_str());
    return 1;
  }
  std::ofstream record(argv[2], std::ios::binary);
  char buffer[65536];
  std::size_t got = 0;
  bool replied = argc < 4;
  while (connection->input().read(buffer, sizeof buffer, got) == kalo::platform::InputStream::Status::Data) {
    record.write(buffer, static_cast<std::streamsize>(got));
    record.flush();
    if (!replied) {
      connection->send(std::string(argv[3]) + "\n");
      replied = true;
    }
  }
  if (argc >= 5) connection->send(std::string(argv[4]) + "\n");
  return 0;
}
