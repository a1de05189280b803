#pragma once

#include "platform/handle.h"

#include <cstddef>
#include <string_view>

namespace kalo::platform {

// Pipe ends driven by an event loop that says when they are ready: reads
// and writes that never wait.

// Makes every later read or write on `handle` return at once.
bool makeNonBlocking(const Handle& handle);

enum class PipeState {
  Open,   // more may come (or go) later
  Ended,  // the other end has closed, or the pipe failed
};

// Reads and throws away what the pipe holds now (up to a bound per call, so
// that a busy writer cannot hold the caller), without waiting.
PipeState discardAvailable(const Handle& handle);

// Writes as much of `bytes` as the pipe takes now, without waiting, and adds
// the count to `written`. A reader that has gone ends the pipe without a
// signal to this process.
PipeState writeAvailable(const Handle& handle, std::string_view bytes, std::size_t& written);

}  // namespace kalo::platform
