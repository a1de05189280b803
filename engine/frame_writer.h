#pragma once

#include "common/protocol/traffic_frame.h"

#include <functional>
#include <string_view>

namespace kalo::engine {

// Writes the engine's frames, one line each, to a sink (standard output in
// the program). Write failures are the sink's to ignore.
class FrameWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit FrameWriter(Sink sink) : sink_(std::move(sink)) {}

  void writeStateFrame(std::string_view state);
  void writeErrorFrame(std::string_view reason);
  void writeTrafficFrame(const protocol::TrafficFrame& frame);

 private:
  Sink sink_;
};

}  // namespace kalo::engine
