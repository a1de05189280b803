#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(SignInLayout, PutsArtworkAndFormSideBySideOnlyOnAWideEnoughPage) {
  struct Case {
    double width, height, inset;
    SignInArrangement expected;
  };
  const Case cases[] = {
      {720, 420, 0, {true, false}},    // every bound met exactly
      {719, 600, 0, {false, false}},   // too narrow
      {1000, 900, 0, {true, false}},   // 1000 >= 1.1 * 900
      {1000, 910, 0, {false, false}},  // 1000 < 1.1 * 910
      {900, 300, 200, {true, true}},   // the keyboard's inset counts; its mark is compact
      {900, 419, 0, {false, true}},    // too low
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arrangeSignIn(c.width, c.height, c.inset), c.expected) << c.width << "x" << c.height << "+" << c.inset;
  }
}

}  // namespace
}  // namespace kalo::app
