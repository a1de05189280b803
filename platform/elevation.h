#pragma once

#include "platform/process.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kalo::platform {

// Why an elevated start failed.
struct ElevationFailure {
  std::string what;
};

// Starts a program with administrator rights. The result is the process of
// the program itself (not of a helper that started it), which its caller
// watches and whose id it compares with the peer of its pipe.
class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual std::variant<Process, ElevationFailure> launch(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& folder) = 0;
  // Makes a launch that still waits for the user's answer return at once
  // with a failure; the prompt may stay until it is answered, and a program
  // started then is left to find nobody waiting. Thread-safe. Nothing to do
  // where a launch does not wait for the answer.
  virtual void interrupt() {}
};

// The system's way: pkexec, which asks the user and then becomes the
// program in place, or a plain start when this process already runs as root.
// pkexec ends with 126 or 127 when the user refuses.
std::unique_ptr<Elevator> systemElevator();

// Exit codes with which the elevation tool reports a refused elevation.
bool isRefusedElevation(int exitStatus);

// True when this process runs with administrator rights.
bool runningElevated();

}  // namespace kalo::platform
