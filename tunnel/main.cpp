// kalo-tunnel: without arguments the broker, which the app starts and talks
// to through standard input and output; with "--worker <pid> <key>" the
// elevated worker that runs the engine. Exit code 0 for a clean end, 1 for
// any failure; only the broker writes anything: its error line.
#include "platform/elevation.h"
#include "platform/input_stream.h"
#include "platform/interrupts.h"
#include "platform/output_stream.h"
#include "tunnel/broker.h"
#include "tunnel/install_check.h"
#include "tunnel/worker.h"

using namespace kalo::tunnel;

namespace {

Outcome run(int argc, char** argv) {
  auto path = installed();
  if (const Failure* failure = std::get_if<Failure>(&path)) return *failure;
  const std::string& installedPath = std::get<std::string>(path);
  if (argc == 1) {
    auto input = kalo::platform::standardInput();
    // An interrupt, a request to end or a hang-up is taken as the end of the
    // input, so the chain ends in order and the pipe's folder is removed.
    kalo::platform::InterruptWatch interrupts([&input] { input->interrupt(); },
                                              kalo::platform::InterruptWatch::HangUp::Included);
    auto output = kalo::platform::standardOutput();
    auto elevator = kalo::platform::systemElevator();
    return runBroker(BrokerSetup{installedPath, *input, *output, *elevator});
  }
  if (argc == 4 && std::string_view(argv[1]) == kWorkerSwitch) return runWorker(installedPath, argv[2], argv[3]);
  return untrustedPeer();
}

}  // namespace

int main(int argc, char** argv) {
  kalo::platform::ignoreBrokenPipes();
  if (!run(argc, argv)) return 0;
  if (argc == 1) writeErrorLine(*kalo::platform::standardOutput());
  return 1;
}
