#pragma once

#include "engine/clock.h"
#include "engine/running_core.h"
#include "platform/input_stream.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::engine {

// The one-slot queue between a core's output task and the connection loop:
// a newer frame replaces one the loop has not taken.
class FrameSlot {
 public:
  explicit FrameSlot(std::function<void()> wake) : wake_(std::move(wake)) {}
  void put(ObservedFrame frame);
  std::optional<ObservedFrame> take();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::optional<ObservedFrame> frame_;
};

using LineObserver = std::function<void(std::string_view line)>;

// Reads a core's standard output to its end: statistics lines become frames
// stamped with `revision` and the time read; every other complete line (with
// its LF) goes to the observers. A line longer than the 131072-byte buffer is
// skipped whole; an unterminated last line is ignored.
void scanTraffic(platform::InputStream& output, const std::string& revision, FrameSlot& frames,
                 const std::vector<LineObserver>& observers, Clock& clock);

}  // namespace kalo::engine
