/*
 * Pins the numeric rules of the home screen's sizes at their edges, by calling free functions with
 * plain numbers. No window is built and the tests share no state, so their order is free. Sizes
 * sit on both sides of a threshold, so a comparison changed from below to at most fails here.
 */
#include "app/features/android_auto/home/home_layout.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace home_layout;

// At scale 1 a width of 375 and a height of 720 are already enough. A larger text scale can make
// the same 599 by 800 screen small.
TEST(HomeLayoutTest, ASmallScreenAtEachEdge) {
  struct Case {
    double width, height, scale;
    bool small;
  };
  const Case cases[] = {
      {374, 900, 1.0, true},    // narrow, its shortest side under 600
      {375, 900, 1.0, false},   // not narrow, tall enough
      {500, 719, 1.0, true},    // low
      {500, 720, 1.0, false},   //
      {599, 800, 1.25, false},  // 16 px become exactly 20
      {599, 800, 1.26, true},   // and more
      {600, 700, 1.0, false},   // the shortest side 600: never small
      {599, 700, 1.0, true},    //
      {1000, 599, 1.0, true},   // wide but low
      {1000, 600, 1.0, false},  //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smallScreen(c.width, c.height, c.scale), c.small) << c.width << "×" << c.height << " at " << c.scale;
  }
}

TEST(HomeLayoutTest, TheStatusLineAndTheButtonSides) {
  EXPECT_DOUBLE_EQ(statusLineHeight(1.0), 40);
  EXPECT_DOUBLE_EQ(statusLineHeight(1.5), 2.6 * 15 * 1.5);

  EXPECT_DOUBLE_EQ(autoButtonSide(false, 360, 640), 264);
  EXPECT_DOUBLE_EQ(autoButtonSide(true, 360, 640), 0.26 * 640);  // 166.4 < 208.8
  EXPECT_DOUBLE_EQ(autoButtonSide(true, 300, 700), 0.58 * 300);  // 174 < 182

  EXPECT_TRUE(advancedCompact(319, false));
  EXPECT_FALSE(advancedCompact(320, false));
  EXPECT_TRUE(advancedCompact(489, true));
  EXPECT_FALSE(advancedCompact(490, true));

  // The side is 0.28 of the length, held between 48 and 150: 100 gives 28, raised to 48; 400 gives
  // 112; 1000 gives 280, cut to 150.
  EXPECT_DOUBLE_EQ(advancedButtonSide(100), 48);
  EXPECT_DOUBLE_EQ(advancedButtonSide(400), 112);
  EXPECT_DOUBLE_EQ(advancedButtonSide(1000), 150);
}

}  // namespace
}  // namespace kalo::app
