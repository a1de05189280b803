#include "tunnel/worker.h"

#include "platform/elevation.h"
#include "platform/install_location.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "tunnel/broker.h"
#include "tunnel/install_check.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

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

Outcome checkBroker(const platform::PipeConnection& connection, unsigned expectedPid,
                    const std::string& installedPath) {
  std::optional<platform::PeerIdentity> peer = connection.peer();
  if (!peer || static_cast<unsigned>(peer->pid) != expectedPid) return untrustedPeer();
  std::optional<std::string> image = platform::processImagePath(peer->pid);
  if (!image) return Failure{"cannot read the broker's image path"};
  if (*image != installedPath) return untrustedPeer();
  return std::nullopt;
}

// Copies the broker's lines into the engine until the broker's direction
// ends, then closes the engine's input and gives the engine its time.
void relayToEngine(platform::PipeConnection& connection, int engineInput, EndSignal& engineEnded,
                   std::chrono::milliseconds limit, const std::function<void()>& onStuckEngine) {
  char buffer[65536];
  std::size_t got = 0;
  while (connection.input().read(buffer, sizeof buffer, got) == InputStream::Status::Data) {
    if (!platform::writeAll(engineInput, buffer, got)) break;
  }
  ::close(engineInput);
  if (!engineEnded.waitFor(limit)) onStuckEngine();
}

}  // namespace

std::optional<unsigned> parseBrokerPid(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(text);
  if (value == 0 || value > 0xffffffffull) return std::nullopt;
  return static_cast<unsigned>(value);
}

bool validPipeKey(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Outcome runWorker(const std::string& installedPath, const std::string& pidText, const std::string& key,
                  const WorkerLimits& limits, std::function<void()> onStuckEngine) {
  if (!onStuckEngine) onStuckEngine = [] { std::_Exit(1); };
  if (!platform::runningElevated()) return untrustedPeer();
  std::optional<unsigned> brokerPid = parseBrokerPid(pidText);
  if (!brokerPid || !validPipeKey(key)) return untrustedPeer();

  std::string error;
  std::unique_ptr<platform::PipeConnection> connection = platform::dialPipe(key, limits.dial, error);
  if (!connection) return Failure{error};
  if (Outcome refused = checkBroker(*connection, *brokerPid, installedPath)) return refused;

  char byte = 0;
  std::size_t got = 0;
  if (connection->input().readWithin(&byte, 1, got, limits.handshake) != InputStream::Status::Data ||
      byte != kHandshake) {
    return untrustedPeer();
  }

  // The engine writes its frames straight into the pipe, so nothing of its
  // output is left to drain once it has ended. It runs in a PID namespace
  // tied to this process: when the worker ends, however it ends, the engine
  // and the core below it end too.
  const std::string folder = std::filesystem::path(installedPath).parent_path().string();
  platform::ChildSpec spec;
  spec.program = enginePathBeside(installedPath);
  spec.environment = platform::fixedChildEnvironment();
  spec.workingDirectory = folder;
  spec.input = platform::ChildStream::Pipe;
  spec.outputTo = connection->descriptor();
  spec.errors = platform::ChildStream::Discard;
  spec.endsWithParent = true;
  auto started = platform::startChild(spec);
  if (!std::holds_alternative<platform::Child>(started)) return Failure{"cannot start the engine"};
  const platform::Child engine = std::get<platform::Child>(started);

  EndSignal engineEnded;
  std::thread relay(
      [&] { relayToEngine(*connection, engine.stdinFd, engineEnded, limits.engineEnd, onStuckEngine); });
  const int status = platform::waitForChild(engine.pid);
  engineEnded.raise();
  connection->input().interrupt();  // an engine that ended by itself: stop reading the broker
  relay.join();
  if (status != 0) return Failure{"the engine ended with " + std::to_string(status)};
  return std::nullopt;
}

}  // namespace kalo::tunnel
