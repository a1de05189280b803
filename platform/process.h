#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kalo::platform {

// What a child process is started with. Everything is explicit: the child
// inherits no environment, no signal mask or handlers, and no descriptors
// besides its three standard streams.
struct ChildSpec {
  std::string program;  // absolute path
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value" entries, exactly these
  std::string workingDirectory;
  bool newProcessGroup = false;  // so that a console break reaches it and not us
};

// A started child with pipes to its standard input, output and error.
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

// Waits for the child to end and returns its exit status (-1 if unknown).
int waitForChild(int pid);

// A console break to the child's process group (SIGINT here).
void sendConsoleBreak(int processGroup);
// Ends the child at once.
void killChild(int pid);

// The environment entries every child of the privileged chain starts with.
std::vector<std::string> fixedChildEnvironment();

// The folder holding the running program's executable, or nothing.
std::optional<std::string> ownExecutableFolder();

}  // namespace kalo::platform
