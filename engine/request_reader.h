#pragma once

#include "common/protocol/request.h"
#include "engine/context.h"
#include "platform/input_stream.h"

#include <functional>
#include <string>
#include <string_view>

namespace kalo::engine {

// Splits a byte stream into lines at LF, removing one CR before the LF. A
// line whose bytes with its line end do not fit in kMaxRequestLineBytes is
// a failure. An unterminated last line at the end of input is a line.
class LineSplitter {
 public:
  enum class Result { Line, NeedMore, TooLong };

  // Adds bytes to the pending input.
  void append(std::string_view bytes) { pending_.append(bytes); }
  // Takes the next complete line into `line`.
  Result next(std::string& line);
  // At the end of input: takes the unterminated rest, if any.
  bool finish(std::string& line);

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
};

// Reads request lines until the input ends, fails or the context ends, and
// hands each accepted request to `deliver`. A refused line or a read
// failure cancels `ctx` with InvalidTunnelRequest; the end of input cancels
// it without cause. Always cancels `ctx` before returning.
void readRequests(Context& ctx, platform::InputStream& input,
                  const std::function<void(protocol::profileRequest)>& deliver);

}  // namespace kalo::engine
