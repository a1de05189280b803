/*
 * Cuts complete lines off the front of a buffer and remembers how far it has searched, so waiting
 * bytes are not scanned again for LF.
 */
#include "common/protocol/line_splitter.h"

#include "common/protocol/request.h"

namespace kalo::protocol {

LineSplitter::Result LineSplitter::next(std::string& line) {
  std::size_t lf = pending_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = pending_.size();
    // At 81920 pending bytes even a bare LF would make 81921; at 81919 it still fits.
    return pending_.size() >= kMaxRequestLineBytes ? Result::TooLong : Result::NeedMore;
  }
  // TooLong consumes nothing, so further calls report it again.
  if (lf + 1 > kMaxRequestLineBytes) return Result::TooLong;
  std::size_t end = (lf > 0 && pending_[lf - 1] == '\r') ? lf - 1 : lf;
  line.assign(pending_, 0, end);
  pending_.erase(0, lf + 1);
  scanned_ = 0;
  return Result::Line;
}

bool LineSplitter::finish(std::string& line) {
  if (pending_.empty()) return false;
  line = std::move(pending_);  // no line end, so no CR to remove
  pending_.clear();
  scanned_ = 0;
  return true;
}

}  // namespace kalo::protocol
