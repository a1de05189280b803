#include "tunnel/broker.h"

#include "common/protocol/line_splitter.h"
#include "platform/private_pipe.h"
#include "platform/process.h"
#include "platform/random_bytes.h"

#include <condition_variable>
#include <filesystem>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unistd.h>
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
  std::optional<std::variant<int, platform::ElevationFailure>> launch_;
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
      case InputStream::Status::End:
        return std::nullopt;
      case InputStream::Status::Interrupted:
        return Failure{"relay stopped"};
      case InputStream::Status::Failed:
      case InputStream::Status::TimedOut:
        return Failure{"cannot read the pipe"};
    }
  }
}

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
  const std::string key = hexKey(*random);
  std::string error;
  std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::create(key, error);
  if (!listener) return Failure{error};

  Mailbox box;
  std::unique_ptr<platform::ExitWatch> workerWatch;
  std::unique_ptr<PipeConnection> connection;
  Outcome outcome;
  {
    Tasks tasks;  // joined at the end of this block, after everything they block on is interrupted
    tasks.start([&] {
      readStdinLines(setup.input, [&](std::string line) { return box.offerLine(std::move(line)); });
      box.post([](Mailbox& b) { b.inputEnded_ = true; });
    });
    tasks.start([&] {
      const std::string folder = std::filesystem::path(setup.installedPath).parent_path().string();
      auto launched = setup.elevator.launch(
          setup.installedPath, {std::string(kWorkerSwitch), std::to_string(::getpid()), key}, folder);
      box.post([&](Mailbox& b) { b.launch_ = std::move(launched); });
    });
    tasks.start([&] {
      std::string why;
      std::unique_ptr<PipeConnection> accepted = listener->accept(why);
      box.post([&](Mailbox& b) {
        b.connection_ = std::move(accepted);
        b.acceptFailure_ = why;
      });
    });

    outcome = [&]() -> Outcome {
      // Until both the connection and the worker's process are known.
      const Clock::time_point limit = Clock::now() + setup.connectLimit;
      std::optional<int> workerPid;
      while (!connection || !workerPid) {
        const bool inTime = box.waitFor(
            [&](Mailbox& b) {
              return b.inputEnded_ || (b.connection_ && !connection) || (b.launch_ && !workerPid) ||
                     (b.workerExit_.has_value() && !connection);
            },
            limit);
        if (!inTime) return Failure{"UAC timeout"};
        Outcome failed = box.take([&](Mailbox& b) -> Outcome {
          if (b.connection_ && !connection) {
            if (!*b.connection_) return Failure{b.acceptFailure_};
            connection = std::move(*b.connection_);
          }
          if (b.launch_ && !workerPid) {
            if (auto* refused = std::get_if<platform::ElevationFailure>(&*b.launch_)) return Failure{refused->what};
            workerPid = std::get<int>(*b.launch_);
          }
          if (b.workerExit_ && !connection) {
            return Failure{platform::isRefusedElevation(*b.workerExit_) ? "elevation refused"
                                                                        : "the worker ended before connecting"};
          }
          return std::nullopt;
        });
        if (failed) return failed;
        if (box.take([](Mailbox& b) { return b.inputEnded_; })) return std::nullopt;
        if (workerPid && !workerWatch) {
          // Watched without being reaped: its process id stays its own.
          workerWatch = std::make_unique<platform::ExitWatch>(*workerPid);
          tasks.start([&, watch = workerWatch.get()] {
            std::optional<int> status = watch->wait();
            if (status) box.post([&](Mailbox& b) { b.workerExit_ = status; });
          });
        }
      }
      if (box.take([](Mailbox& b) { return b.inputEnded_; })) return std::nullopt;

      std::optional<platform::PeerIdentity> peer = connection->peer();
      if (!peer || peer->pid != *workerPid) return untrustedPeer();
      if (!connection->send(std::string_view(&kHandshake, 1), setup.writeLimit)) {
        return Failure{"cannot send the handshake"};
      }

      tasks.start([&] {
        Outcome relayed = relayToStdout(*connection, setup.output);
        box.post([&](Mailbox& b) { b.relay_ = std::move(relayed); });
      });

      while (true) {
        box.waitFor([](Mailbox& b) { return !b.lines_.empty() || b.relay_ || b.inputEnded_; }, std::nullopt);
        auto [line, relayed, ended] = box.take([](Mailbox& b) {
          std::optional<std::string> next;
          if (!b.lines_.empty()) {
            next = std::move(b.lines_.front());
            b.lines_.pop_front();
          }
          return std::make_tuple(std::move(next), b.relay_, b.inputEnded_);
        });
        if (line) {
          // Lines already read go out before the end of input.
          if (connection->send(*line, setup.writeLimit)) continue;
          // A worker that has gone makes the write fail: then its end, as the
          // relay sees it, decides. One that is there but does not read is a
          // failure.
          box.waitFor([](Mailbox& b) { return b.relay_.has_value(); }, Clock::now() + setup.endLimit);
          std::optional<Outcome> workerEnd = box.take([](Mailbox& b) { return b.relay_; });
          return workerEnd ? *workerEnd : Failure{"cannot write to the worker"};
        }
        if (relayed) return *relayed;
        if (ended) break;
      }

      if (!connection->send({})) return Failure{"cannot end the input"};
      // The worker's end, and everything it wrote reaching the app, within
      // the one limit: the engine's last frame must not be cut off.
      box.waitFor([](Mailbox& b) { return b.workerExit_ && b.relay_; }, Clock::now() + setup.endLimit);
      return std::nullopt;
    }();

    setup.input.interrupt();
    setup.output.interrupt();  // a relay held by an app that stopped reading
    listener->interrupt();
    if (workerWatch) workerWatch->interrupt();
    if (connection) connection->input().interrupt();
  }
  return outcome;
}

}  // namespace kalo::tunnel
