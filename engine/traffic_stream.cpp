/*
 * Turns a core's output into whole lines and sorts them: decoded statistics go to the one-slot
 * queue, other lines to the observers. Reading, decoding and the observers run on the caller's
 * thread; the slot's mutex covers only the handover to the loop that takes the frame.
 */
#include "engine/traffic_stream.h"

#include "engine/core_interface.h"

namespace kalo::engine {

void FrameSlot::put(ObservedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
  }
  wake_();  // outside the lock: the loop takes it from its own wait
}

std::optional<ObservedFrame> FrameSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<ObservedFrame> out = std::move(frame_);
  // A moved-from optional still holds a value, so without the reset the next take would return an
  // emptied frame again.
  frame_.reset();
  return out;
}

namespace {

void handleLine(std::string_view line, const std::string& revision, FrameSlot& frames,
                const std::vector<LineObserver>& observers, Clock& clock) {
  if (line.starts_with(core_interface::kStatsLinePrefix)) {
    std::optional<protocol::TrafficFrame> frame =
        protocol::decodeTrafficFrame(line.substr(core_interface::kStatsLinePrefix.size()));
    // A statistics line that does not decode is dropped and does not reach the observers either.
    if (!frame) return;
    frame->routeRevision = revision;
    frames.put({std::move(*frame), clock.steadyNow()});
    return;
  }
  for (const LineObserver& observe : observers) observe(line);
}

}  // namespace

void scanTraffic(platform::InputStream& output, const std::string& revision, FrameSlot& frames,
                 const std::vector<LineObserver>& observers, Clock& clock) {
  constexpr std::size_t kBuffer = core_interface::kStatsLineMaxBytes;
  std::string pending;
  pending.reserve(kBuffer);
  bool skipping = false;  // inside a line too long for the buffer
  std::vector<char> chunk(kBuffer);
  while (true) {
    std::size_t got = 0;
    if (output.read(chunk.data(), chunk.size(), got) != platform::InputStream::Status::Data) return;
    std::string_view data(chunk.data(), got);
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1);
      data.remove_prefix(piece.size());
      const bool complete = lf != std::string_view::npos;
      if (skipping) {
        skipping = !complete;
        continue;
      }
      // The limit counts the LF: 131000 pending bytes and a piece of 100 make 131100, over 131072,
      // so the line is dropped. If that piece held the LF, the line is already over and the next
      // one is read normally; otherwise skipping lasts until the LF comes.
      if (pending.size() + piece.size() > kBuffer) {
        pending.clear();
        skipping = !complete;
        continue;
      }
      pending.append(piece);
      if (complete) {
        handleLine(pending, revision, frames, observers, clock);
        pending.clear();
      }
    }
  }
}

}  // namespace kalo::engine
