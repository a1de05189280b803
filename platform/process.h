#pragma once

#include "platform/handle.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kalo::platform {

class WakePipe;

// A started process, owned: its id and, where the system has one, the handle
// that refers to it (none here, where the id itself stays the process's
// until it is reaped). Move-only.
class Process {
 public:
  Process() = default;
  explicit Process(int id, Handle handle = {}) : id_(id), handle_(std::move(handle)) {}
  Process(Process&& other) noexcept : id_(std::exchange(other.id_, -1)), handle_(std::move(other.handle_)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      id_ = std::exchange(other.id_, -1);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }

  bool valid() const { return id_ > 0; }
  // The process id, as peers and the system's process list name it.
  int id() const { return id_; }
  const Handle& handle() const { return handle_; }

 private:
  int id_ = -1;
  Handle handle_;
};

// Where one of a child's standard streams goes.
enum class ChildStream {
  Pipe,     // a pipe whose other end the caller gets in `Child`
  Discard,  // /dev/null
};

// What a child process is started with. Everything is explicit: the child
// inherits no environment, no signal mask or handlers, and no descriptors
// besides its three standard streams.
struct ChildSpec {
  std::string program;  // absolute path
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value" entries, exactly these
  std::string workingDirectory;
  bool newProcessGroup = false;  // so that a console break reaches it and not us
  // The child leads a session (and process group) of its own, apart from
  // this process's terminal and group.
  bool newSession = false;
  ChildStream input = ChildStream::Pipe;
  ChildStream output = ChildStream::Pipe;
  ChildStream errors = ChildStream::Pipe;
  const Handle* outputTo = nullptr;  // when set, the child's standard output is this handle (the caller's)
  // The child and everything it starts end when this process ends, however
  // it ends. Start such a child from the main thread: the tie is to the
  // thread that starts it. (On Windows this is protectChildren's job, which
  // the child is in from its start.)
  bool endsWithParent = false;
};

// A started child with pipes to its standard streams (no handle where there
// is none).
struct Child {
  Process process;
  Handle input;   // write end
  Handle output;  // read end
  Handle errors;  // read end

  // Ends the child's standard input.
  void closeInput() { input.reset(); }
};

// Ties every child this process starts from now on, and all they start, to
// this process's life: when it ends, however it ends, they end too. On
// Windows a kill-on-close job that holds this process, its handle open until
// the process ends; false when it cannot be made. Here each child is tied on
// its own (ChildSpec::endsWithParent), and this only says so.
bool protectChildren();

// Why a child could not be started: its pipes could not be made, or the
// program could not be launched.
enum class StartFailure { Pipes, Launch };

// Starts the child.
std::variant<Child, StartFailure> startChild(const ChildSpec& spec);

// Waits for the child to end, reaps it and returns its exit status (-1 if
// unknown).
int waitForChild(const Process& child);

// The exit status when the child has already ended (-1 if unknown), without
// waiting and without reaping it; nothing while it runs.
std::optional<int> exitStatusIfEnded(const Process& child);

// Reaps the child on a thread of its own once it ends, so that the caller
// does not wait for it; its process id stays taken until then.
void reapInBackground(Process child);

// Waits for the child to end without reaping it: until waitForChild reaps
// it, its process id stays taken, and so does the id of the process group it
// leads, so a signal sent to either cannot reach another process. Returns the
// exit status (-1 if unknown).
int waitForExit(const Process& child);

// Watches a child for its end without reaping it, so its process id cannot
// pass to another process while the watcher looks at it.
class ExitWatch {
 public:
  explicit ExitWatch(const Process& child);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // The exit status once the child has ended (as waitForChild gives it);
  // nothing when interrupted, when `limit` passed first, or on failure.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Makes the current and every later wait return nothing. Thread-safe.
  void interrupt();

 private:
  int pid_;
  Handle process_;  // follows the child's end, where the system offers it
  std::unique_ptr<WakePipe> wake_;
};

// A console break to the process group that the child leads (SIGINT here).
void sendConsoleBreak(const Process& child);
// Ends the child at once, and whatever it started in its own group (on
// Windows only what the child tied to itself, see protectChildren).
void killChild(const Process& child);

// The environment entries every child of the privileged chain starts with;
// none when the system's folders cannot be read (Windows: the entries name
// the system's Windows folder, never what this process's environment says).
std::vector<std::string> fixedChildEnvironment();

// This process's own environment, as "NAME=value" entries.
std::vector<std::string> ownEnvironment();

// The folder holding the running program's executable, or nothing.
std::optional<std::string> ownExecutableFolder();

}  // namespace kalo::platform
