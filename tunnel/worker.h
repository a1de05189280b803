#pragma once

#include "tunnel/failure.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kalo::tunnel {

struct WorkerLimits {
  std::chrono::milliseconds dial = std::chrono::seconds(15);
  std::chrono::milliseconds handshake = std::chrono::seconds(15);
  std::chrono::milliseconds engineEnd = std::chrono::seconds(10);  // after its input closed
};

// Who may be the broker, besides the process id on the command line: the
// process that started the worker, and the user it was elevated for, who
// owns the pipe's folder and (or root) listens on the pipe.
struct BrokerOrigin {
  int parentPid = 0;
  unsigned user = 0;
};

// The broker's process id as the command line gives it: decimal digits
// only (leading zeros allowed), fitting 32 bits unsigned, not 0.
std::optional<unsigned> parseBrokerPid(const std::string& text);
// The pipe key as the command line gives it: 32 lower-case hex digits.
bool validPipeKey(const std::string& text);

// The worker role: checks its rights and arguments, reaches the broker's
// pipe, checks that the broker is its parent, of its user and the
// installed program, waits for the handshake, and runs the engine with the
// pipe as its input and output. Nothing when the engine ended with code 0.
// `onStuckEngine` is called when the engine still runs `engineEnd` after
// its input closed; it ends the process (with code 1, which takes the
// engine along). `origin` is this process's own (its parent, its elevating
// user) unless given.
Outcome runWorker(const std::string& installedPath, const std::string& pidText, const std::string& key,
                  const WorkerLimits& limits = {}, std::function<void()> onStuckEngine = {},
                  std::optional<BrokerOrigin> origin = std::nullopt);

}  // namespace kalo::tunnel
