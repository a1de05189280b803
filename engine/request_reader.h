#pragma once

#include "common/protocol/line_splitter.h"
#include "common/protocol/request.h"
#include "engine/context.h"
#include "platform/input_stream.h"

#include <functional>

namespace kalo::engine {

using protocol::LineSplitter;

// Reads request lines until the input ends, fails or the context ends, and
// hands each accepted request to `deliver`. A refused line or a read
// failure cancels `ctx` with InvalidTunnelRequest; the end of input cancels
// it without cause. Always cancels `ctx` before returning.
void readRequests(Context& ctx, platform::InputStream& input,
                  const std::function<void(protocol::ProfileRequest)>& deliver);

}  // namespace kalo::engine
