/*
 * Reads the input in blocks of up to 4096 bytes, cuts them into lines and delivers each parsed
 * request from inside the loop, in input order. The first refused line ends the reading, so later
 * lines are not delivered even if they already sit in the buffer.
 */
#include "engine/request_reader.h"

#include <variant>

namespace kalo::engine {

namespace {

// Parses one line; false when it is refused.
bool take(const std::string& line, const std::function<void(protocol::ProfileRequest)>& deliver) {
  protocol::RequestParse parsed = protocol::parseRequest(line);
  auto* request = std::get_if<protocol::ProfileRequest>(&parsed);
  if (request == nullptr) return false;
  deliver(std::move(*request));
  return true;
}

}  // namespace

void readRequests(Context& ctx, platform::InputStream& input,
                  const std::function<void(protocol::ProfileRequest)>& deliver) {
  // The read is interrupted when the connection ends for any other reason.
  Context::Subscription stopReading = ctx.onCancel([&input] { input.interrupt(); });
  LineSplitter splitter;
  std::string line;
  char buffer[4096];
  while (true) {
    std::size_t got = 0;
    platform::InputStream::Status status = input.read(buffer, sizeof buffer, got);
    if (status == platform::InputStream::Status::Interrupted) break;
    if (status == platform::InputStream::Status::Failed) {
      ctx.cancel(CancelCause::InvalidTunnelRequest);
      break;
    }
    if (status == platform::InputStream::Status::End) {
      // Input may end without a line break, so what the splitter still holds is parsed as a last
      // line before the plain cancel.
      if (splitter.finish(line) && !take(line, deliver)) {
        ctx.cancel(CancelCause::InvalidTunnelRequest);
      }
      ctx.cancel();
      break;
    }
    splitter.append(std::string_view(buffer, got));
    LineSplitter::Result result;
    bool refused = false;
    // One block can complete several lines, so the splitter is drained before the next read.
    // TooLong also leaves this loop and is handled below.
    while ((result = splitter.next(line)) == LineSplitter::Result::Line) {
      if (!take(line, deliver)) {
        refused = true;
        break;
      }
    }
    if (refused || result == LineSplitter::Result::TooLong) {
      ctx.cancel(CancelCause::InvalidTunnelRequest);
      break;
    }
  }
  ctx.cancel();
}

}  // namespace kalo::engine
