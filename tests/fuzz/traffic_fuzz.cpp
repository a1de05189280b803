// The statistics decoder on arbitrary bytes: never crashes, and the written
// form of a decoded frame reads back to the same frame (nothing the engine
// forwards would be trimmed again by a reader of the same rules).
#include "common/protocol/frames.h"
#include "common/protocol/traffic_frame.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kalo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<TrafficFrame> frame = decodeTrafficFrame(text);
  if (!frame) return 0;
  const std::string written = toJson(*frame).dump();
  std::optional<TrafficFrame> again = decodeTrafficFrame(written);
  if (!again || !(*again == *frame)) std::abort();
  (void)trafficFrameLine(*frame);
  return 0;
}
