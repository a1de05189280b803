#pragma once

#include "engine/context.h"
#include "engine/core_starter.h"
#include "engine/frame_writer.h"
#include "engine/profile_fetcher.h"
#include "platform/input_stream.h"

#include <chrono>
#include <memory>

namespace kalo::engine {

// A statistics frame observed this long ago or longer is not forwarded.
inline constexpr std::chrono::seconds kFrameFreshness{3};

// Serves one connection: reads request lines from `input`, fetches and
// starts cores as they ask, writes every frame to `output`, and returns once
// the connection has ended and its final "disconnected" frame is written.
// `root` ends the connection when cancelled (an interrupt, say); its clock
// is the loop's clock.
void runWithFetcher(const std::shared_ptr<Context>& root, platform::InputStream& input, FrameWriter& output,
                    ProfileFetcher& fetcher, CoreStarter& cores);

}  // namespace kalo::engine
