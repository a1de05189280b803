#include "tunnel/worker.h"

#include "platform/credentials.h"
#include "platform/elevation.h"
#include "platform/install_location.h"
#include "platform/output_stream.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "tunnel/broker.h"
#include "tunnel/install_check.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kalo::tunnel {
namespace {

using platform::InputStream;

// The engine's end, raised once by the main flow, awaited by the relay.
class EndSignal {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// The listener must be the process given on the command line, that process
// must still be this worker's parent (a process id alone can pass to
// another process once its owner has ended; the elevation tool becomes the
// worker in place, so the broker is the parent either way), it must listen
// as the broker's user or root, and it must run the installed program.
// Windows keeps a parent's id after the parent ended and has no user
// numbers: there dialPipe took only a server created before this worker
// (which a later holder of the id is not) that runs as the pipe's owner.
Outcome checkBroker(const platform::PipeConnection& connection, unsigned expectedPid, const BrokerOrigin& origin,
                    const std::string& installedPath) {
  std::optional<platform::PeerIdentity> peer = connection.peer();
  if (!peer || static_cast<unsigned>(peer->pid) != expectedPid) return untrustedPeer();
  if (origin.parentPid != peer->pid) return untrustedPeer();
  if (peer->uid != origin.user && peer->uid != 0) return untrustedPeer();
  std::optional<std::string> image = platform::processImagePath(peer->pid);
  if (!image) return Failure{"cannot read the broker's image path"};
  if (!platform::samePath(*image, installedPath)) return untrustedPeer();
  return std::nullopt;
}

// Copies the broker's lines into the engine until the broker's direction
// ends, then closes the engine's input and gives the engine its time.
void relayToEngine(platform::PipeConnection& connection, platform::Child& engine, EndSignal& engineEnded,
                   std::chrono::milliseconds limit, const std::function<void()>& onStuckEngine) {
  char buffer[65536];
  std::size_t got = 0;
  while (connection.input().read(buffer, sizeof buffer, got) == InputStream::Status::Data) {
    if (!platform::writeAll(engine.input, std::string_view(buffer, got))) break;
  }
  engine.closeInput();
  if (!engineEnded.waitFor(limit)) onStuckEngine();
}

}  // namespace

std::optional<unsigned> parseBrokerPid(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.empty() || digits.size() > 10) return std::nullopt;  // 0, or more than 32 bits
  const unsigned long long value = std::stoull(digits);
  if (value > 0xffffffffull) return std::nullopt;
  return static_cast<unsigned>(value);
}

bool validPipeKey(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Outcome runWorker(const std::string& installedPath, const std::string& pidText, const std::string& key,
                  const WorkerLimits& limits, std::function<void()> onStuckEngine, std::optional<BrokerOrigin> origin) {
  if (!onStuckEngine) onStuckEngine = [] { std::_Exit(1); };
  if (!platform::runningElevated()) return untrustedPeer();
  std::optional<unsigned> brokerPid = parseBrokerPid(pidText);
  if (!brokerPid || !validPipeKey(key)) return untrustedPeer();
  std::optional<unsigned> user = origin ? origin->user : platform::elevatingUser();
  if (!user) return untrustedPeer();

  std::string error;
  bool foreignListener = false;
  std::unique_ptr<platform::PipeConnection> connection =
      platform::dialPipe(key, limits.dial, *user, error, &foreignListener);
  if (!connection) return foreignListener ? untrustedPeer() : Failure{error};
  // The parent is asked only now that the connection is made: a parent that
  // is still there then is the process that listened.
  const BrokerOrigin broker{origin ? origin->parentPid : platform::parentProcessId(), *user};
  if (Outcome refused = checkBroker(*connection, *brokerPid, broker, installedPath)) return refused;

  char byte = 0;
  std::size_t got = 0;
  if (connection->input().readWithin(&byte, 1, got, limits.handshake) != InputStream::Status::Data ||
      byte != kHandshake) {
    return untrustedPeer();
  }
  if (!platform::protectChildren()) return Failure{"cannot tie the engine to the worker"};

  // The engine writes its frames straight into the pipe, so nothing of its
  // output is left to drain once it has ended. It is tied to this process
  // (a PID namespace here, a kill-on-close job on Windows): when the worker
  // ends, however it ends, the engine and the core below it end too.
  const std::string folder = std::filesystem::path(installedPath).parent_path().string();
  platform::ChildSpec spec;
  spec.program = enginePathBeside(installedPath);
  spec.environment = platform::fixedChildEnvironment();
  if (spec.environment.empty()) return Failure{"cannot read the system folder"};
  spec.workingDirectory = folder;
  spec.input = platform::ChildStream::Pipe;
  spec.outputTo = &connection->handle();
  spec.errors = platform::ChildStream::Discard;
  spec.endsWithParent = true;
  auto started = platform::startChild(spec);
  if (!std::holds_alternative<platform::Child>(started)) return Failure{"cannot start the engine"};
  platform::Child engine = std::get<platform::Child>(std::move(started));

  // The relay alone touches the engine's input.
  EndSignal engineEnded;
  std::thread relay([&] { relayToEngine(*connection, engine, engineEnded, limits.engineEnd, onStuckEngine); });
  const int status = platform::waitForChild(engine.process);
  engineEnded.raise();
  connection->input().interrupt();  // an engine that ended by itself: stop reading the broker
  relay.join();
  if (status != 0) return Failure{"the engine ended with " + std::to_string(status)};
  return std::nullopt;
}

}  // namespace kalo::tunnel
