// kalo-engine: serves one VPN connection per process. Request lines come on
// standard input, frames go to standard output; any argument is refused.
#include "common/protocol/request.h"
#include "engine/connection_loop.h"
#include "engine/core_process.h"
#include "engine/profile_fetch.h"
#include "platform/input_stream.h"
#include "platform/interrupts.h"
#include "platform/output_stream.h"

using namespace kalo::engine;

int main(int argc, char**) {
  if (argc > 1) return 2;
  kalo::platform::ignoreBrokenPipes();

  auto root = Context::root(Clock::system());
  kalo::platform::InterruptWatch interrupts([root] { root->cancel(); });
  auto input = kalo::platform::standardInput();
  auto standardOutput = kalo::platform::standardOutput();
  FrameWriter output([&standardOutput](std::string_view line) { standardOutput->write(line); });
  ProfileClient fetcher{OriginTransport(ApiHosts::builtIn())};
  CoreLauncher cores;
  runWithFetcher(root, *input, output, fetcher, cores);
  return 0;
}
