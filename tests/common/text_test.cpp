#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::text {
namespace {

TEST(IsValidUtf8, TakesWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  for (const Case& c : {
           Case{"", true},
           Case{"plain ascii", true},
           Case{"\xd0\x9f\xd1\x80\xd0\xb8", true},  // Cyrillic
           Case{"\xe4\xb8\xad", true},              // CJK
           Case{"\xf0\x9f\x87\xb3", true},          // a regional indicator
           Case{"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
           Case{"\xff", false},
           Case{"\x80", false},              // a stray continuation byte
           Case{"\xc0\xaf", false},          // overlong "/"
           Case{"\xe0\x80\xaf", false},      // overlong
           Case{"\xed\xa0\x80", false},      // a surrogate
           Case{"\xf4\x90\x80\x80", false},  // above U+10FFFF
           Case{"\xe4\xb8", false},          // cut short
           Case{"a\xd0", false},
       }) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace kalo::text
