#pragma once

#include "engine/context.h"
#include "engine/running_core.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kalo::engine {

// Why a start failed: a reason code of the protocol, or empty when the
// failure has none of its own (then the loop reports "core_start").
struct CoreStartFailure {
  std::string reason;
};

using CoreStart = std::variant<std::unique_ptr<RunningCore>, CoreStartFailure>;

// Starts proxy cores. start() blocks until the core is ready or has failed,
// and gives up when `ctx` ends. `wake` is called, from any thread, whenever
// the core ends or has a new frame. It briefly takes the loop's lock, and the
// loop calls ended() and takeFrame() under that lock, so the core calls
// `wake` without holding any lock of its own.
class CoreStarter {
 public:
  virtual ~CoreStarter() = default;
  virtual CoreStart start(Context& ctx, const std::string& configuration, std::function<void()> wake) = 0;
};

}  // namespace kalo::engine
