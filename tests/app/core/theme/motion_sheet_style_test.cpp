/*
 * Checks how long a sheet takes to open and close, 310 and 240 ms or 0 with animations off, first
 * as a plain function and then in a style object following the process-wide setting.
 */
#include "app/core/theme/motion_sheet_style.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace kalo::app {
namespace {

TEST(SheetMotion, SlidesUnlessTheDesktopTurnsAnimationsOff) {
  EXPECT_EQ(motionSheetStyleOf(false), (SheetMotion{310, 240}));
  EXPECT_EQ(motionSheetStyleOf(true), (SheetMotion{0, 0}));

  SheetMotionStyle style;
  QSignalSpy changes(&style, &SheetMotionStyle::changed);
  ReducedMotion::instance().set(true);
  EXPECT_EQ(style.openMs(), 0);
  EXPECT_EQ(style.closeMs(), 0);
  // One signal covers both times.
  EXPECT_EQ(changes.count(), 1);
  ReducedMotion::instance().set(false);
  EXPECT_EQ(style.openMs(), 310);
  EXPECT_EQ(style.closeMs(), 240);
}

}  // namespace
}  // namespace kalo::app
