#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(SignInLayout, ChoosesRowOrColumnAndCompactFromThePageAndTheKeyboard) {
  struct Case {
    double width, height, inset;
    bool wide, compact, centred;
  };
  const Case cases[] = {
      {1000, 700, 0, true, false, true},   // 1000 >= 1.1 * 700
      {900, 900, 0, false, false, true},   // 900 < 990: stacked, centred as W >= 600
      {720, 420, 0, true, false, true},    // every bound met exactly
      {719, 600, 0, false, false, true},   // too narrow
      {1000, 910, 0, false, false, true},  // 1000 < 1.1 * 910
      {1000, 400, 0, false, true, true},   // 400 high: compact and not wide
      {1000, 400, 300, true, true, true},  // the keyboard's inset counts for wide, and compacts
      {900, 900, 1, false, true, true},    // any inset compacts
      {599, 800, 0, false, false, false},  // narrow: at the top centre
  };
  for (const Case& c : cases) {
    const SignInGeometry g = arrangeSignIn(c.width, c.height, c.inset, false);
    EXPECT_EQ(g.wide, c.wide) << c.width << "x" << c.height << "+" << c.inset;
    EXPECT_EQ(g.compact, c.compact) << c.width << "x" << c.height << "+" << c.inset;
    EXPECT_EQ(g.centred, c.centred) << c.width << "x" << c.height << "+" << c.inset;
  }
}

TEST(SignInLayout, SizesTheContentTheArtworkAndTheForm) {
  struct Case {
    double width, height;
    bool codeStep;
    double top, gap, room, stacked, contentX, contentWidth, slotWidth, artworkWidth, formWidth;
  };
  const double parts1000 = (1000 - 88 - 44) / 11.0;
  const double parts2000 = (1170 - 44) / 11.0;
  const Case cases[] = {
      // wide: gap at the sides, the artwork slot 6 parts, the form 5 parts
      {1000, 700, false, 48, 44, 636, 356 / 0.92, 44, 912, 6 * parts1000, 6 * parts1000, 5 * parts1000},
      // the content stops at 1170, centred; the form at 445
      {2000, 1000, false, 48, 44, 936, 615, 415, 1170, 6 * parts2000, 6 * parts2000, 445},
      // stacked: the whole width, the artwork as the height allows, the form 445 at most
      {900, 900, false, 42, 44, 842, 562 / 0.92, 0, 900, 900, 562 / 0.92, 445},
      // the code step: 70 / 0.92 narrower
      {900, 900, true, 42, 44, 842, 492 / 0.92, 0, 900, 900, 492 / 0.92, 445},
      // the 178 minimum on a low page, still within its slot
      {1000, 400, false, 42, 44, 342, 178, 0, 1000, 1000, 178, 445},
      {1000, 400, true, 42, 44, 342, 178, 0, 1000, 1000, 178, 445},
      // the 615 maximum on a tall one; the code step gives way only below it
      {900, 1600, false, 42, 44, 1542, 615, 0, 900, 900, 615, 445},
      {900, 1600, true, 42, 44, 1542, 615, 0, 900, 900, 615, 445},
      // a narrow page: the slot limits the artwork, the form keeps the gap at both sides
      {170, 700, false, 42, 16, 642, 362 / 0.92, 0, 170, 170, 170, 138},
      {500, 800, false, 42, 30, 742, 462 / 0.92, 0, 500, 500, 500, 440},
      {0, 0, false, 42, 16, 0, 178, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const SignInGeometry g = arrangeSignIn(c.width, c.height, 0, c.codeStep);
    const std::string at =
        std::to_string(int(c.width)) + "x" + std::to_string(int(c.height)) + (c.codeStep ? " code" : "");
    EXPECT_DOUBLE_EQ(g.top, c.top) << at;
    EXPECT_DOUBLE_EQ(g.gap, c.gap) << at;
    EXPECT_DOUBLE_EQ(g.room, c.room) << at;
    EXPECT_NEAR(g.stackedArtworkWidth, c.stacked, 1e-9) << at;
    EXPECT_DOUBLE_EQ(g.contentX, c.contentX) << at;
    EXPECT_DOUBLE_EQ(g.contentWidth, c.contentWidth) << at;
    EXPECT_NEAR(g.slotWidth, c.slotWidth, 1e-9) << at;
    EXPECT_NEAR(g.artworkWidth, c.artworkWidth, 1e-9) << at;
    EXPECT_NEAR(g.formWidth, c.formWidth, 1e-9) << at;
  }
  // The code step is about 76 px narrower where the clamp allows.
  EXPECT_NEAR(
      arrangeSignIn(900, 900, 0, false).stackedArtworkWidth - arrangeSignIn(900, 900, 0, true).stackedArtworkWidth,
      76.09, 0.01);
  // The keyboard's inset gives the wide artwork its height back.
  EXPECT_NEAR(arrangeSignIn(1400, 250, 200, false).artworkWidth, (250 - 48 - 16 + 200) / 0.92, 1e-9);
  EXPECT_NEAR(arrangeSignIn(600, 700, 200, false).stackedArtworkWidth, (200 + 642 - 280) / 0.92, 1e-9);
}

TEST(SignInLayout, PlacesTheSlotAndTheFormInARowOrAColumn) {
  struct Case {
    double width, height, slotHeight, formHeight;
    SignInPlacement expected;
  };
  const double parts = (1000 - 88 - 44) / 11.0;
  const double slotX1000 = 44;  // the artwork fills its slot
  const double formX1000 = 44 + 6 * parts + 44;
  const Case cases[] = {
      // a row, centred across each other and in the room
      {1000, 700, 400, 300, {slotX1000, 48 + 118, formX1000, 48 + 168, 700}},
      // a row taller than the room scrolls
      {1000, 700, 400, 800, {slotX1000, 48 + 200, formX1000, 48, 48 + 800 + 16}},
      // a column centred in the room: the slot, 12 px, the form
      {900, 900, 500, 200, {(900 - 562 / 0.92) / 2, 42 + 65, (900 - 445) / 2.0, 42 + 65 + 512, 900}},
      // a narrow page keeps the column at the top; the artwork fills the width
      {500, 800, 300, 200, {0, 42, 30, 42 + 312, 800}},
  };
  for (const Case& c : cases) {
    const SignInPlacement p = placeSignIn(arrangeSignIn(c.width, c.height, 0, false), c.slotHeight, c.formHeight);
    const std::string at = std::to_string(int(c.width)) + "x" + std::to_string(int(c.height));
    EXPECT_NEAR(p.slotX, c.expected.slotX, 1e-9) << at;
    EXPECT_NEAR(p.slotY, c.expected.slotY, 1e-9) << at;
    EXPECT_NEAR(p.formX, c.expected.formX, 1e-9) << at;
    EXPECT_NEAR(p.formY, c.expected.formY, 1e-9) << at;
    EXPECT_NEAR(p.height, c.expected.height, 1e-9) << at;
  }
}

TEST(SignInArtwork, MarkWidthFollowsTheArtworkWithinItsBounds) {
  const std::pair<double, double> cases[] = {
      {100, 100},  // the 118 minimum gives way to the artwork's width
      {118, 118}, {200, 118}, {300, 135}, {800, 245}, {0, 0},
  };
  for (auto [width, mark] : cases) EXPECT_DOUBLE_EQ(markWidth(width), mark) << width;
}

TEST(SignInArtwork, SlotShrinksToTheSmallMarkAsTheTransitionRuns) {
  const SignInArtworkSizes sizes = signInArtworkSizes(600, 700);
  EXPECT_DOUBLE_EQ(sizes.sceneHeight, 500);
  EXPECT_DOUBLE_EQ(sizes.markWidth, 245);
  EXPECT_DOUBLE_EQ(sizes.fullHeight, 500 + 0.15 * 245);
  EXPECT_DOUBLE_EQ(sizes.smallMarkWidth, 94);
  EXPECT_DOUBLE_EQ(sizes.smallMarkHeight, 94 * 27 / 46.0);
  EXPECT_DOUBLE_EQ(signInSlotHeight(sizes, 0), sizes.fullHeight);
  EXPECT_DOUBLE_EQ(signInSlotHeight(sizes, 0.5), (sizes.fullHeight + sizes.smallMarkHeight) / 2);
  EXPECT_DOUBLE_EQ(signInSlotHeight(sizes, 1), sizes.smallMarkHeight);
  EXPECT_DOUBLE_EQ(signInArtworkSizes(60, 60).smallMarkWidth, 60);  // a slot narrower than the mark
}

TEST(SignInArtwork, DecodesTheSceneBetween320And1374PixelsWide) {
  struct Case {
    double ratio, width;
    int decoded;
  };
  const Case cases[] = {
      {1, 178, 320}, {1, 400, 400}, {2, 400, 800}, {1.5, 333.5, 500}, {1.25, 401, 501}, {3, 615, 1374}, {1, 0, 320},
  };
  for (const Case& c : cases) EXPECT_EQ(sceneDecodeWidth(c.ratio, c.width), c.decoded) << c.ratio << " x " << c.width;
}

TEST(SignInArtwork, GlowBrightensOnceAndSettles) {
  EXPECT_DOUBLE_EQ(sceneGlowAlpha(0), 0.035);
  EXPECT_DOUBLE_EQ(sceneGlowAlpha(0.25), 0.105);
  EXPECT_DOUBLE_EQ(sceneGlowAlpha(0.5), 0.175);
  EXPECT_DOUBLE_EQ(sceneGlowAlpha(1), 0.035);
}

}  // namespace
}  // namespace kalo::app
