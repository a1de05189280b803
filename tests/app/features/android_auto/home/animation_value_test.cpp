// Animation values stepped by their clock: durations scaled by distance or
// given, the curves, repeat, stop and completion.
#include "app/features/android_auto/home/animation_value.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(AnimationValue, WithoutADurationTakesTheShareOfTheDistance) {
  AnimationClock clock;
  // The full range takes 1000 ms, so going from 0.5 to 1 takes 500: 250 ms reach 0.75, at 499 it
  // still runs, and the next millisecond completes it once.
  AnimationValue value(clock, 1000, 0.5);
  int completed = 0;
  value.onComplete([&] { ++completed; });
  value.animateTo(1);  // half the way: half the time
  clock.advance(250);
  EXPECT_DOUBLE_EQ(value.value(), 0.75);
  clock.advance(249);
  EXPECT_TRUE(value.isAnimating());
  EXPECT_EQ(completed, 0);
  clock.advance(1);
  EXPECT_DOUBLE_EQ(value.value(), 1);
  EXPECT_FALSE(value.isAnimating());
  EXPECT_EQ(completed, 1);
}

TEST(AnimationValue, WithADurationTakesExactlyIt) {
  AnimationClock clock;
  AnimationValue value(clock, 1000, 0.9);
  // A given duration is not scaled by the distance, which would have made it 100 ms here. Half of
  // the 400 ms covers half of the remaining 0.1, hence 0.95.
  value.animateTo(1, 400);
  clock.advance(200);
  EXPECT_NEAR(value.value(), 0.95, 1e-12);
  clock.advance(200);
  EXPECT_DOUBLE_EQ(value.value(), 1);
  value.animateTo(1, 400);  // already there: nothing runs
  EXPECT_FALSE(value.isAnimating());
}

TEST(AnimationValue, CurvesAreTheCubicOnes) {
  struct Case {
    Easing curve;
    double t, expected;
  };
  // Ease-out is 1 - (1 - t)^3, so 0.5 gives 0.875. Ease-in-out is 4t^3 in its first half, 0.0625
  // at 0.25, and mirrored in the second, 0.9375 at 0.75.
  for (const Case& c : {Case{Easing::linear, 0.25, 0.25}, Case{Easing::easeOutCubic, 0.5, 0.875},
                        Case{Easing::easeInOutCubic, 0.25, 0.0625}, Case{Easing::easeInOutCubic, 0.75, 0.9375}}) {
    AnimationClock clock;
    AnimationValue value(clock, 1000);
    value.animateTo(1, 1000, c.curve);
    clock.advance(c.t * 1000);
    EXPECT_NEAR(value.value(), c.expected, 1e-12) << static_cast<int>(c.curve) << " at " << c.t;
  }
}

TEST(AnimationValue, RepeatWrapsFromWhereItIsAndStopHolds) {
  AnimationClock clock;
  AnimationValue value(clock, 6400, 0.5);
  int completed = 0;
  value.onComplete([&] { ++completed; });
  value.repeat();
  // 4800 of 6400 ms is 0.75 of a round; from 0.5 that makes 1.25, which wraps to 0.25.
  clock.advance(4800);
  EXPECT_NEAR(value.value(), 0.25, 1e-12);
  value.stop();
  clock.advance(1000);
  EXPECT_NEAR(value.value(), 0.25, 1e-12);
  EXPECT_EQ(completed, 0);
}

TEST(AnimationValue, ForwardAndReverseRunLinearlyOverTheRemainder) {
  AnimationClock clock;
  AnimationValue value(clock, 2000, 0.32);
  value.forward();
  // The remaining 0.68 takes 1360 ms of the full 2000, so 680 ms cover half of it: 0.32 + 0.34 =
  // 0.66.
  clock.advance(680);
  EXPECT_NEAR(value.value(), 0.66, 1e-12);
  clock.advance(680);
  EXPECT_DOUBLE_EQ(value.value(), 1);
  value.reverse();
  clock.advance(1000);
  EXPECT_NEAR(value.value(), 0.5, 1e-12);
}

}  // namespace
}  // namespace kalo::app
