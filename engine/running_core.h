#pragma once

#include "common/protocol/traffic_frame.h"
#include "engine/clock.h"

#include <optional>

namespace kalo::engine {

// A statistics frame with the moment the engine read it.
struct ObservedFrame {
  protocol::TrafficFrame frame;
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

}  // namespace kalo::engine
