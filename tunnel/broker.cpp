#include "tunnel/broker.h"

#include "common/protocol/line_splitter.h"
#include "platform/credentials.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "platform/random_bytes.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <variant>

namespace kalo::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using platform::InputStream;
using platform::PipeConnection;

// What the tasks hand to the main flow: the line queue, the one-time
// input-ended signal and a single slot per task result. All of it is
// guarded by one mutex; the main flow waits on one condition.
class Mailbox {
 public:
  bool offerLine(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kLineQueueSlots) return false;
    lines_.push_back(std::move(line));
    changed_.notify_all();
    return true;
  }
  template <class Apply>
  void post(Apply apply) {
    std::lock_guard lock(mutex_);
    apply(*this);
    changed_.notify_all();
  }
  // Waits until `ready` holds (checked under the lock) or `deadline` passes.
  template <class Ready>
  bool waitFor(Ready ready, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (!deadline) {
      changed_.wait(lock, [&] { return ready(*this); });
      return true;
    }
    return changed_.wait_until(lock, *deadline, [&] { return ready(*this); });
  }
  template <class Take>
  auto take(Take take) {
    std::lock_guard lock(mutex_);
    return take(*this);
  }

  std::deque<std::string> lines_;
  bool inputEnded_ = false;
  std::optional<std::variant<platform::Process, platform::ElevationFailure>> launch_;
  std::optional<std::unique_ptr<PipeConnection>> connection_;
  std::string acceptFailure_;
  std::optional<int> workerExit_;
  std::optional<Outcome> relay_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Starts a task thread; the owner interrupts what it blocks on and joins.
class Tasks {
 public:
  ~Tasks() {
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void start(F f) {
    threads_.emplace_back(std::move(f));
  }

 private:
  std::vector<std::thread> threads_;
};

Outcome relayToStdout(PipeConnection& connection, platform::OutputStream& output) {
  char buffer[65536];
  while (true) {
    std::size_t got = 0;
    switch (connection.input().read(buffer, sizeof buffer, got)) {
      case InputStream::Status::Data:
        if (output.write(std::string_view(buffer, got)) != platform::OutputStream::Status::Written) {
          return Failure{"cannot write to the app"};
        }
        break;
      case InputStream::Status::End: return std::nullopt;
      case InputStream::Status::Interrupted: return Failure{"relay stopped"};
      case InputStream::Status::Failed:
      case InputStream::Status::TimedOut: return Failure{"cannot read the pipe"};
    }
  }
}

// One run of the broker, in the steps runBroker takes: await the worker,
// check the peer, open the relay, relay until the end, drain. The tasks only
// post to the mailbox; everything else belongs to the main flow. Going away,
// the run interrupts whatever its tasks block on and joins them.
class BrokerRun {
 public:
  BrokerRun(const BrokerSetup& setup, std::string key, std::unique_ptr<platform::PipeListener> listener)
      : setup_(setup), key_(std::move(key)), listener_(std::move(listener)) {}
  BrokerRun(const BrokerRun&) = delete;
  BrokerRun& operator=(const BrokerRun&) = delete;

  ~BrokerRun() {
    setup_.elevator.interrupt();  // a launch still waiting for the user
    setup_.input.interrupt();
    setup_.output.interrupt();  // a relay held by an app that stopped reading
    listener_->interrupt();
    if (workerWatch_) workerWatch_->interrupt();
    if (connection_) connection_->input().interrupt();
  }

  // Reads the app's lines, starts the worker elevated and waits, within the
  // connect limit, until the worker has connected and its process is known,
  // or the app's input has ended (see inputEnded).
  Outcome awaitWorker() {
    tasks_.start([this] {
      readStdinLines(setup_.input, [this](std::string line) { return box_.offerLine(std::move(line)); });
      box_.post([](Mailbox& b) { b.inputEnded_ = true; });
    });
    tasks_.start([this] {
      const std::string folder = std::filesystem::path(setup_.installedPath).parent_path().string();
      auto launched = setup_.elevator.launch(
          setup_.installedPath, {std::string(kWorkerSwitch), std::to_string(platform::ownProcessId()), key_}, folder);
      box_.post([&](Mailbox& b) { b.launch_ = std::move(launched); });
    });
    tasks_.start([this] {
      std::string why;
      std::unique_ptr<PipeConnection> accepted = listener_->accept(why);
      box_.post([&](Mailbox& b) {
        b.connection_ = std::move(accepted);
        b.acceptFailure_ = why;
      });
    });

    const Clock::time_point limit = Clock::now() + setup_.connectLimit;
    while (!connection_ || !worker_) {
      const bool inTime = box_.waitFor(
          [&](Mailbox& b) {
            return b.inputEnded_ || (b.connection_ && !connection_) || (b.launch_ && !worker_) ||
                   (b.workerExit_.has_value() && !connection_);
          },
          limit);
      if (!inTime) return Failure{"UAC timeout"};
      Outcome failed = box_.take([&](Mailbox& b) -> Outcome {
        if (b.connection_ && !connection_) {
          if (!*b.connection_) return Failure{b.acceptFailure_};
          connection_ = std::move(*b.connection_);
        }
        if (b.launch_ && !worker_) {
          if (auto* refused = std::get_if<platform::ElevationFailure>(&*b.launch_)) return Failure{refused->what};
          worker_ = std::move(std::get<platform::Process>(*b.launch_));
        }
        if (b.workerExit_ && !connection_) {
          return Failure{platform::isRefusedElevation(*b.workerExit_) ? "elevation refused"
                                                                      : "the worker ended before connecting"};
        }
        return std::nullopt;
      });
      if (failed) return failed;
      if (inputEnded()) return std::nullopt;
      if (worker_ && !workerWatch_) {
        // Watched without being reaped: its process id stays its own.
        workerWatch_ = std::make_unique<platform::ExitWatch>(*worker_);
        tasks_.start([this, watch = workerWatch_.get()] {
          std::optional<int> status = watch->wait();
          if (status) box_.post([&](Mailbox& b) { b.workerExit_ = status; });
        });
      }
    }
    return std::nullopt;
  }

  bool inputEnded() {
    return box_.take([](Mailbox& b) { return b.inputEnded_; });
  }

  // The peer must be the process launched, and gets the handshake byte.
  Outcome checkPeer() {
    std::optional<platform::PeerIdentity> peer = connection_->peer();
    if (!peer || peer->pid != worker_->id()) return untrustedPeer();
    if (!connection_->send(std::string_view(&kHandshake, 1), setup_.writeLimit)) {
      return Failure{"cannot send the handshake"};
    }
    return std::nullopt;
  }

  // Starts copying the worker's output to the app.
  void openRelay() {
    tasks_.start([this] {
      Outcome relayed = relayToStdout(*connection_, setup_.output);
      box_.post([&](Mailbox& b) { b.relay_ = std::move(relayed); });
    });
  }

  // Sends the app's lines to the worker until one side ends. How the run
  // ends when the worker's side ended first or a line could not go out;
  // nothing when the app's input ended, so that the worker is drained.
  std::optional<Outcome> relayUntilEnd() {
    while (true) {
      box_.waitFor([](Mailbox& b) { return !b.lines_.empty() || b.relay_ || b.inputEnded_; }, std::nullopt);
      auto [line, relayed, ended] = box_.take([](Mailbox& b) {
        std::optional<std::string> next;
        if (!b.lines_.empty()) {
          next = std::move(b.lines_.front());
          b.lines_.pop_front();
        }
        return std::make_tuple(std::move(next), b.relay_, b.inputEnded_);
      });
      if (line) {
        // Lines already read go out before the end of input.
        if (connection_->send(*line, setup_.writeLimit)) continue;
        // A worker that has gone makes the write fail: then its end, as the
        // relay sees it, decides. One that is there but does not read is a
        // failure.
        box_.waitFor([](Mailbox& b) { return b.relay_.has_value(); }, Clock::now() + setup_.endLimit);
        std::optional<Outcome> workerEnd = box_.take([](Mailbox& b) { return b.relay_; });
        return workerEnd ? *workerEnd : Failure{"cannot write to the worker"};
      }
      if (relayed) return *relayed;
      if (ended) return std::nullopt;
    }
  }

  // Ends the worker's input and gives it the end limit to finish.
  Outcome drain() {
    if (!connection_->send({})) return Failure{"cannot end the input"};
    // The worker's end, and everything it wrote reaching the app, within
    // the one limit: the engine's last frame must not be cut off.
    box_.waitFor([](Mailbox& b) { return b.workerExit_ && b.relay_; }, Clock::now() + setup_.endLimit);
    return std::nullopt;
  }

 private:
  const BrokerSetup& setup_;
  const std::string key_;
  std::unique_ptr<platform::PipeListener> listener_;
  Mailbox box_;
  std::optional<platform::Process> worker_;
  std::unique_ptr<platform::ExitWatch> workerWatch_;
  std::unique_ptr<PipeConnection> connection_;
  Tasks tasks_;  // last, so that its threads are joined before anything they use goes
};

}  // namespace

std::string hexKey(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key.push_back(kDigits[byte >> 4]);
    key.push_back(kDigits[byte & 0x0f]);
  }
  return key;
}

void readStdinLines(InputStream& input, const std::function<bool(std::string)>& offer) {
  protocol::LineSplitter splitter;
  std::string line;
  char buffer[4096];
  while (true) {
    std::size_t got = 0;
    InputStream::Status status = input.read(buffer, sizeof buffer, got);
    if (status == InputStream::Status::End) {
      if (splitter.finish(line)) offer(line + "\n");
      return;
    }
    if (status != InputStream::Status::Data) return;
    splitter.append(std::string_view(buffer, got));
    protocol::LineSplitter::Result result;
    while ((result = splitter.next(line)) == protocol::LineSplitter::Result::Line) {
      if (!offer(line + "\n")) return;  // a full queue: the line is dropped and reading stops
    }
    if (result == protocol::LineSplitter::Result::TooLong) return;
  }
}

bool writeErrorLine(platform::OutputStream& output, std::chrono::milliseconds limit) {
  return output.writeWithin(kErrorLine, limit) == platform::OutputStream::Status::Written;
}

Outcome runBroker(const BrokerSetup& setup) {
  // A broker that was killed could not take its pipe's folder away.
  platform::removeStalePipeFolders();
  std::optional<std::string> random = platform::randomBytes(16);
  if (!random) return Failure{"no random bytes"};
  std::string key = hexKey(*random);
  std::string error;
  std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::create(key, error);
  if (!listener) return Failure{error};

  BrokerRun run(setup, std::move(key), std::move(listener));
  if (Outcome failed = run.awaitWorker()) return failed;
  if (run.inputEnded()) return std::nullopt;  // the app ended first: nothing to relay
  if (Outcome refused = run.checkPeer()) return refused;
  run.openRelay();
  if (std::optional<Outcome> workerEnd = run.relayUntilEnd()) return *workerEnd;
  return run.drain();
}

}  // namespace kalo::tunnel
