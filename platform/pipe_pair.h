#pragma once

#include "platform/handle.h"

#include <optional>

namespace kalo::platform {

// Both ends of a new pipe inside this process, for this layer's streams
// (inputStreamFrom, outputStreamTo, writeAll). No child inherits either end.
struct PipePair {
  Handle read;
  Handle write;
};

std::optional<PipePair> makePipe();

}  // namespace kalo::platform
