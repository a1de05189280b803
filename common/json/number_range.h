#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::json {

// The JSON grammar allows numbers of any size, but the parser refuses the
// whole text at a number literal beyond the range of a double (such as
// 1E400). Readers that keep or ignore most of a text get it through this
// step: each such literal is spelled as a zero, which parses to the same
// structure, and they are told which literals those were.
struct InRangeText {
  std::string text;
  // The literals that were replaced, as indexes among all number literals of
  // the text in document order (the order of the parser's number events).
  std::vector<std::size_t> replaced;
  // Those literals as they were written, in the same order.
  std::vector<std::string> spelled;
};

// Nothing when every number literal of `text` is within range, so that the
// text can be parsed as it is. Invalid text stays invalid.
std::optional<InRangeText> numbersInRange(std::string_view text);

}  // namespace kalo::json
