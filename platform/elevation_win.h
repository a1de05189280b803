#pragma once

// The waiting of the Windows elevator apart from the shell call, so that the
// tests can give it a launch of their own. Only *_win.cpp files and the
// Windows tests include this header.
#include "platform/elevation.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kalo::platform::win {

using LaunchFunction = std::function<std::variant<Process, ElevationFailure>(
    const std::string& program, const std::vector<std::string>& arguments, const std::string& folder)>;

// An elevator whose launch runs `launch` on a thread of its own, which owns
// all it uses, and waits for it or for interrupt(): the shell call returns
// only when the user answers the prompt, which may be never. A launch left
// behind drops what it gets (a process handle is closed); the process
// exiting ends its thread. systemElevator() is this with the shell's
// elevated start.
std::unique_ptr<Elevator> waitingElevator(LaunchFunction launch);

}  // namespace kalo::platform::win
