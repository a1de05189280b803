// kalo-engine: serves one VPN connection per process over its standard input
// and output. This build validates request lines but has no profile source
// yet, so every accepted request ends with the "profile" error.
#include "common/protocol/frames.h"
#include "common/protocol/request.h"

#include <csignal>
#include <iostream>
#include <string>
#include <variant>

using namespace kalo::protocol;

int main(int argc, char**) {
  if (argc > 1) return 2;
  std::signal(SIGPIPE, SIG_IGN);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::holds_alternative<RequestRefusal>(parseRequest(line))) {
      std::cout << errorFrame(reason::kRequest);
    } else {
      std::cout << errorFrame(reason::kProfile);
    }
    break;
  }
  std::cout << stateFrame(state::kDisconnected) << std::flush;
  return 0;
}
