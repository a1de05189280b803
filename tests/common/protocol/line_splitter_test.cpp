/*
 * Checks how a stream of bytes is cut into lines. Chunks go in through append, next is called
 * until it stops returning a line, and finish hands over an unterminated rest once the input ends.
 * A line that is too long ends the run, and no further input is fed.
 */
#include "common/protocol/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::protocol {
namespace {

using R = LineSplitter::Result;

// Feeds `chunks` and collects lines until the splitter wants more or fails.
std::vector<std::string> split(const std::vector<std::string>& chunks, R* last = nullptr) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::string line;
  R result = R::NeedMore;
  for (const std::string& chunk : chunks) {
    splitter.append(chunk);
    while ((result = splitter.next(line)) == R::Line) lines.push_back(line);
    if (result == R::TooLong) break;
  }
  if (result != R::TooLong && splitter.finish(line)) lines.push_back(line);
  if (last != nullptr) *last = result;
  return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsAndRemovesOneCarriageReturn) {
  EXPECT_EQ(split({"a\nb\r\n\nc\r\r\n"}), (std::vector<std::string>{"a", "b", "", "c\r"}));
  EXPECT_EQ(split({"ab", "c\nd", "e\n"}), (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(split({"last without end"}), (std::vector<std::string>{"last without end"}));
  EXPECT_EQ(split({"x\n", ""}), (std::vector<std::string>{"x"}));
  // A carriage return is removed only right before a line feed, so this one stays.
  EXPECT_EQ(split({"cr at end\r"}), (std::vector<std::string>{"cr at end\r"}));
}

TEST(LineSplitter, LimitsALineWithItsLineEndTo81920Bytes) {
  struct Case {
    std::string line;
    bool fits;
  };
  // The line end counts: 81919 characters and a line feed make 81920 and fit, one more does not.
  // 81920 characters are refused even before a line end arrives.
  for (const Case& c : {Case{std::string(81919, 'x') + "\n", true}, Case{std::string(81920, 'x') + "\n", false},
                        Case{std::string(81918, 'x') + "\r\n", true}, Case{std::string(81919, 'x') + "\r\n", false},
                        Case{std::string(81920, 'x'), false}}) {
    R last;
    // Cut at byte 5000 so that the limit has to add up over two appends.
    std::vector<std::string> lines = split({c.line.substr(0, 5000), c.line.substr(5000)}, &last);
    EXPECT_EQ(last == R::TooLong, !c.fits) << c.line.size();
    EXPECT_EQ(lines.size(), c.fits ? 1u : 0u) << c.line.size();
  }
}

}  // namespace
}  // namespace kalo::protocol
