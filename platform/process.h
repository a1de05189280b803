#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kalo::platform {

class WakePipe;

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
  ChildStream input = ChildStream::Pipe;
  ChildStream output = ChildStream::Pipe;
  ChildStream errors = ChildStream::Pipe;
  int outputTo = -1;  // when set, the child's standard output is this descriptor
  // The child and everything it starts end when this process ends, however
  // it ends. Start such a child from the main thread: the tie is to the
  // thread that starts it.
  bool endsWithParent = false;
};

// A started child with pipes to its standard streams (-1 where there is none).
struct Child {
  int pid = -1;
  int stdinFd = -1;   // write end
  int stdoutFd = -1;  // read end
  int stderrFd = -1;  // read end
};

// Why a child could not be started: its pipes could not be made, or the
// program could not be launched.
enum class StartFailure { Pipes, Launch };

// Starts the child.
std::variant<Child, StartFailure> startChild(const ChildSpec& spec);

// Waits for the child to end, reaps it and returns its exit status (-1 if
// unknown).
int waitForChild(int pid);

// Waits for the child to end without reaping it: until waitForChild reaps
// it, its process id stays taken, and so does the id of the process group it
// leads, so a signal sent to either cannot reach another process. Returns the
// exit status (-1 if unknown).
int waitForExit(int pid);

// Watches a child for its end without reaping it, so its process id cannot
// pass to another process while the watcher looks at it.
class ExitWatch {
 public:
  explicit ExitWatch(int pid);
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
  int pidfd_ = -1;
  std::unique_ptr<WakePipe> wake_;
};

// A console break to the child's process group (SIGINT here).
void sendConsoleBreak(int processGroup);
// Ends the child at once.
void killChild(int pid);

// The environment entries every child of the privileged chain starts with.
std::vector<std::string> fixedChildEnvironment();

// The folder holding the running program's executable, or nothing.
std::optional<std::string> ownExecutableFolder();

}  // namespace kalo::platform
