#pragma once

#include "common/protocol/traffic_frame.h"
#include "engine/clock.h"
#include "engine/context.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kalo::engine {

// A statistics frame with the moment the engine read it.
struct ObservedFrame {
  protocol::trafficFrame frame;
  SteadyTime observedAt;
};

// One running proxy core, owned by the connection loop.
class RunningCore {
 public:
  virtual ~RunningCore() = default;
  // True once the core's output has ended and the process has exited.
  virtual bool ended() const = 0;
  // Takes the newest statistics frame not taken yet.
  virtual std::optional<ObservedFrame> takeFrame() = 0;
  // Stops the core: a console break, then a kill after the grace time.
  // Returns once the core has ended; does nothing for an ended core.
  virtual void stop() = 0;
};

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
