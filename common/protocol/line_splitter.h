#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalo::protocol {

// Splits a byte stream into lines at LF, removing one CR before the LF. A
// line whose bytes with its line end do not fit in kMaxRequestLineBytes
// (81920) is a failure. An unterminated last line at the end of input is a
// line. Shared by the broker and the engine, which split alike.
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

}  // namespace kalo::protocol
