// The connect button's model in stepped time, with its haptics recorded:
// resting values, presses and holds, the lifecycle, reduced motion and the
// values of each frame.
#include "app/features/android_auto/home/neon_connect_button_model.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/window_lifecycle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace kalo::app {
namespace {

using Haptics = std::vector<ConnectionHaptic>;

// Builds models whose haptics and presses land in the fixture's own records. Models are locals of
// the tests, so they are gone before these members, which matters because a model destroyed during
// a hold still sends a haptic.
class ConnectButtonModel : public ::testing::Test {
 protected:
  std::unique_ptr<NeonConnectButtonModel> make(std::optional<AutoStatus> status, bool enabled = true) {
    auto model = std::make_unique<NeonConnectButtonModel>(
        status, enabled, NeonConnectButtonModel::Sources{&motion_, &lifecycle_, [this](ConnectionHaptic kind) {
                                                           haptics_.push_back(kind);
                                                         }});
    // The connection has no context object and lasts as long as the model that emits the signal,
    // so several models in one test all add to the same count.
    QObject::connect(model.get(), &NeonConnectButtonModel::pressed, [this] { ++presses_; });
    return model;
  }
  // Steps `ms` in frames of 10 ms.
  static void run(NeonConnectButtonModel& model, double ms) {
    // The last step takes what is left, so the total is exact: 25 ms would run as 10, 10 and 5. A
    // length of 0 steps nothing.
    for (double done = 0; done < ms; done += 10) model.advance(std::min(10.0, ms - done));
  }
  // A long press of a touch held down in the current status.
  static void longPress(NeonConnectButtonModel& model) {
    // The order matters: beginHold is accepted only after a pointer went down, and only if the
    // status is still the one seen at that moment.
    model.pointerDown();
    model.beginHold();
  }

  ReducedMotion motion_{nullptr};
  WindowLifecycle lifecycle_{nullptr};
  Haptics haptics_;
  int presses_ = 0;
};

TEST_F(ConnectButtonModel, SettlesOnEachStatusRestingValues) {
  struct Case {
    std::optional<AutoStatus> status;
    double engagement, blaze;
    bool loopRuns;
  };
  const Case cases[] = {{std::nullopt, 0, 0, false},
                        {AutoStatus::disconnected, 0, 0, true},
                        {AutoStatus::connecting, 1, 0.5, true},
                        {AutoStatus::connected, 1, 1, true},
                        {AutoStatus::disconnecting, 0, 0, true}};
  for (const Case& c : cases) {
    // Each target is reached once from connected and once from disconnected, so values have to
    // settle both upwards and downwards. Where start and target are the same, the change must
    // leave the resting values alone.
    for (std::optional<AutoStatus> before :
         {std::optional(AutoStatus::connected), std::optional(AutoStatus::disconnected)}) {
      auto model = make(before);
      // The first 500 ms put the loop in mid-course before the change, and the 1500 ms after it
      // leave time for the transitions to finish, which the exact comparisons need.
      run(*model, 500);
      model->setAutoStatus(c.status);
      run(*model, 1500);
      const std::string name = c.status ? autoStatusName(*c.status).toStdString() : "absent";
      EXPECT_DOUBLE_EQ(model->engagement(), c.engagement) << name;
      EXPECT_DOUBLE_EQ(model->blaze().value(), c.blaze) << name;
      EXPECT_EQ(model->loop().isAnimating(), c.loopRuns) << name;
      EXPECT_EQ(model->animating(), c.loopRuns) << name << ": nothing moves without a status";
    }
  }
  // Ten status changes, and not one haptic: these come from presses and holds, not from the
  // status.
  EXPECT_TRUE(haptics_.empty());
}

TEST_F(ConnectButtonModel, AnAbsentStatusHoldsTheEmblemStill) {
  auto model = make(AutoStatus::disconnected);
  run(*model, 800);  // an eighth of the loop: the top of a breath
  EXPECT_NEAR(model->emblemScale(), 1.026, 1e-9);
  model->setAutoStatus(std::nullopt);
  // No time is stepped between the change and these checks, so the loop drops to its start at once
  // instead of easing there. A breath of 0.5 is the middle of the swing, where the emblem has its
  // plain size.
  EXPECT_DOUBLE_EQ(model->emblemScale(), 1);
  EXPECT_DOUBLE_EQ(model->phase(), 0);
  EXPECT_DOUBLE_EQ(model->breath(), 0.5);
  // A further second must not set the loop going again while there is no status.
  run(*model, 1000);
  EXPECT_DOUBLE_EQ(model->phase(), 0);
}

TEST_F(ConnectButtonModel, FrameValuesFollowTheLoopBlazeAndHold) {
  auto model = make(AutoStatus::connecting);
  run(*model, 800);  // loop 0.125
  EXPECT_NEAR(model->phase(), 0.125, 1e-12);
  EXPECT_NEAR(model->breath(), 1, 1e-12);
  // The flicker is deepest at blaze 0.5: 0.12 × (1 − sin(14π/8)).
  EXPECT_NEAR(model->heat(), 0.5 * (1 - 0.12 * (1 - std::sin(14 * std::numbers::pi * 0.125))), 1e-12);
  // Though the breath is at its top, the emblem stays at 0.9: full engagement leaves none of the
  // swing seen while disconnected.
  EXPECT_NEAR(model->emblemScale(), 0.9, 1e-12);
  // Without a hold the tint is an invalid colour, which stands for no tint.
  EXPECT_FALSE(model->tint().isValid());

  auto held = make(AutoStatus::connected);
  longPress(*held);
  // A hold starts at 0.32 and gains 0.68 in 1360 ms, that is 0.0005 per ms: 0.32 + 1020 × 0.0005 =
  // 0.83. Of the 0.68 to cover, 0.51 is done, hence the three quarters.
  run(*held, 1020);  // the hold at 0.83: three quarters from yellow to red
  EXPECT_NEAR(held->hold().value(), 0.83, 1e-9);
  EXPECT_EQ(held->tint(), QColor::fromRgba(0xFFFF552F));
  // The heat must not fall below the hold, whatever the flicker takes off the blaze.
  EXPECT_GE(held->heat(), 0.83);
}

TEST_F(ConnectButtonModel, APressWhileDisconnectedPlaysTheLightningAndARefusalFallsBack) {
  auto model = make(AutoStatus::disconnected);
  // The press moves the button towards its connecting look before any status arrives: engagement 1
  // and blaze 0.5 are the resting values of connecting.
  model->press();
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::connect});
  EXPECT_EQ(presses_, 1);
  run(*model, 390);
  // Half of the lightning after 390 ms means it lasts 780 ms. The blaze runs on its own 450 ms
  // curve, so it is nearly at 0.5 by then.
  EXPECT_NEAR(model->spark(), 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(model->engagement(), 1);
  EXPECT_NEAR(model->blaze().value(), 0.5 * ease(Easing::easeOutCubic, 390.0 / 450), 1e-9);
  run(*model, 390);  // the lightning ends; the status stayed disconnected
  EXPECT_DOUBLE_EQ(model->spark(), 1);
  // With no new status by the end of the lightning, the early look is taken back, and 650 ms are
  // enough to reach the disconnected values again.
  run(*model, 650);
  EXPECT_DOUBLE_EQ(model->engagement(), 0);
  EXPECT_DOUBLE_EQ(model->blaze().value(), 0);
}

TEST_F(ConnectButtonModel, APressThatConnectsStaysEngaged) {
  auto model = make(AutoStatus::disconnected);
  model->press();
  // The status changes at 100 ms, well inside the 780 ms of lightning. The long run then passes
  // the moment at which a refused press would fall back.
  run(*model, 100);
  model->setAutoStatus(AutoStatus::connecting);
  run(*model, 2000);
  EXPECT_DOUBLE_EQ(model->engagement(), 1);
  EXPECT_DOUBLE_EQ(model->blaze().value(), 0.5);
}

TEST_F(ConnectButtonModel, OtherPressesSendTheirHapticAndPlayNothing) {
  struct Case {
    AutoStatus status;
    Haptics haptics;
  };
  for (const Case& c : {Case{AutoStatus::connected, {ConnectionHaptic::shortTap}}, Case{AutoStatus::connecting, {}},
                        Case{AutoStatus::disconnecting, {}}}) {
    haptics_.clear();
    presses_ = 0;
    auto model = make(c.status);
    // The resting engagement differs by status, 1 for connected and connecting and 0 for
    // disconnecting, so the press is compared with the value before it.
    const double engagement = model->engagement();
    model->press();
    EXPECT_EQ(haptics_, c.haptics) << autoStatusName(c.status).toStdString();
    // The signal goes out even where no haptic is played; what to do with a press in mid-change is
    // left to its receiver.
    EXPECT_EQ(presses_, 1);
    EXPECT_FALSE(model->spark() > 0 || model->engagement() != engagement);
    // Checked again after some frames, so that lightning which starts late is caught too.
    run(*model, 100);
    EXPECT_DOUBLE_EQ(model->spark(), 0) << autoStatusName(c.status).toStdString();
  }
}

TEST_F(ConnectButtonModel, AHoldFromDisconnectedActsAtOnceWithTheLightning) {
  auto model = make(AutoStatus::disconnected);
  longPress(*model);
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::hold});  // hold, not connect
  EXPECT_EQ(presses_, 1);
  EXPECT_TRUE(model->holding());
  // The ring starts at 0.32, not at 0, so it can be seen from the first frame.
  EXPECT_DOUBLE_EQ(model->hold().value(), 0.32);
  run(*model, 390);
  EXPECT_NEAR(model->spark(), 0.5, 1e-9);
  // The total is now 1390 ms. Growth at the same rate would give 1.015, so this also checks that
  // the ring stops at 1.
  run(*model, 1000);
  EXPECT_DOUBLE_EQ(model->hold().value(), 1);  // 1.36 s to the full ring
  model->endHold();
  EXPECT_EQ(haptics_, (Haptics{ConnectionHaptic::hold, ConnectionHaptic::stop}));
  run(*model, 120);
  EXPECT_NEAR(model->hold().value(), 0.5, 1e-9);  // linear, 240 ms
  run(*model, 120);
  EXPECT_DOUBLE_EQ(model->hold().value(), 0);
  model->endHold();
  EXPECT_EQ(haptics_.size(), 2u);  // no hold, no second stop
}

TEST_F(ConnectButtonModel, IgnoresLongPressesItCannotAccept) {
  struct Case {
    const char* name;
    std::optional<AutoStatus> down, recognised;
    bool enabled;
  };
  // The first four rows fail on the status and the last on the missing action. In the fourth row
  // both statuses would accept a hold; it is refused because the pointer went down under a
  // different one.
  const Case cases[] = {
      {"while connecting", AutoStatus::connecting, AutoStatus::connecting, true},
      {"while disconnecting", AutoStatus::disconnecting, AutoStatus::disconnecting, true},
      {"without a status", std::nullopt, std::nullopt, true},
      {"after the status changed", AutoStatus::disconnected, AutoStatus::connected, true},
      {"without an action", AutoStatus::disconnected, AutoStatus::disconnected, false},
  };
  for (const Case& c : cases) {
    haptics_.clear();
    presses_ = 0;
    auto model = make(c.down, c.enabled);
    model->pointerDown();
    // The status changes between the touch and its recognition as a long press, the gap in which a
    // real change could fall.
    model->setAutoStatus(c.recognised);
    model->beginHold();
    EXPECT_FALSE(model->holding()) << c.name;
    EXPECT_TRUE(haptics_.empty()) << c.name;
    EXPECT_EQ(presses_, 0) << c.name;
  }
  auto held = make(AutoStatus::connected);
  longPress(*held);
  held->beginHold();  // a second recognition of the same hold
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::hold});
  EXPECT_EQ(presses_, 1);
}

TEST_F(ConnectButtonModel, WithoutAnActionNothingRunsButARunningHoldStillEnds) {
  auto model = make(AutoStatus::disconnected, false);
  model->press();
  EXPECT_TRUE(haptics_.empty());
  EXPECT_EQ(presses_, 0);
  EXPECT_DOUBLE_EQ(model->spark(), 0);

  model->setEnabled(true);
  longPress(*model);
  // Losing the action in the middle of a hold does not end it. The release still sends stop, so a
  // hold haptic is not left without its end.
  model->setEnabled(false);
  model->endHold();
  EXPECT_EQ(haptics_, (Haptics{ConnectionHaptic::hold, ConnectionHaptic::stop}));
  EXPECT_FALSE(model->holding());
}

TEST_F(ConnectButtonModel, LeavingTheFrontEndsTheHoldAndForgetsThePointer) {
  auto model = make(AutoStatus::connected);
  longPress(*model);
  run(*model, 500);
  // After 500 ms this is 0.32 + 0.25 = 0.57. The fall takes 240 ms from any height, so 120 ms
  // later about 0.285 is left.
  const double held = model->hold().value();
  lifecycle_.setState(LifecycleState::inactive);
  EXPECT_FALSE(model->holding());
  EXPECT_EQ(haptics_, (Haptics{ConnectionHaptic::hold, ConnectionHaptic::stop}));
  run(*model, 120);
  EXPECT_NEAR(model->hold().value(), held / 2, 1e-9);
  run(*model, 120);
  EXPECT_DOUBLE_EQ(model->hold().value(), 0);

  // The pointer that went down before is forgotten: its long press is not
  // taken once the window is back in front.
  lifecycle_.setState(LifecycleState::resumed);
  model->pointerDown();
  lifecycle_.setState(LifecycleState::hidden);
  lifecycle_.setState(LifecycleState::resumed);
  model->beginHold();
  EXPECT_FALSE(model->holding());
  EXPECT_EQ(haptics_.size(), 2u);
}

TEST_F(ConnectButtonModel, GoingAwayDuringAHoldSendsStop) {
  auto model = make(AutoStatus::connected);
  longPress(*model);
  // Destroying the model during a hold counts as its end and sends stop; the idle model after it
  // adds nothing, so the count stays at 2.
  model.reset();
  EXPECT_EQ(haptics_, (Haptics{ConnectionHaptic::hold, ConnectionHaptic::stop}));
  auto idle = make(AutoStatus::connected);
  idle.reset();
  EXPECT_EQ(haptics_.size(), 2u);
}

TEST_F(ConnectButtonModel, ReducedMotionJumpsAndMovesNothing) {
  motion_.set(true);
  auto model = make(AutoStatus::disconnected);
  EXPECT_FALSE(model->animating());
  EXPECT_FALSE(model->loop().isAnimating());
  model->press();
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::connect});
  EXPECT_FALSE(model->animating()) << "no lightning, no press animation";
  // No frames are run before the next checks: with reduced motion a new status takes its resting
  // values at once.
  model->setAutoStatus(AutoStatus::connected);
  EXPECT_DOUBLE_EQ(model->engagement(), 1);
  EXPECT_DOUBLE_EQ(model->heat(), 1);  // no flicker
  EXPECT_DOUBLE_EQ(model->breath(), 0.5);
  EXPECT_DOUBLE_EQ(model->emblemScale(), 0.9);
  longPress(*model);
  run(*model, 1000);
  EXPECT_DOUBLE_EQ(model->hold().value(), 0.32);  // the ring shows, and does not grow
  model->endHold();
  EXPECT_DOUBLE_EQ(model->hold().value(), 0);
}

TEST_F(ConnectButtonModel, TurningMotionOffStopsEverythingWhereTheRulesSay) {
  auto model = make(AutoStatus::connected);
  longPress(*model);
  // By now the hold is at 0.32 + 340 × 0.0005 = 0.49, so the checks below can tell a ring that
  // stays from one that jumps back to 0.32 or on to 1.
  run(*model, 340);
  EXPECT_TRUE(model->animating());
  motion_.set(true);
  EXPECT_FALSE(model->animating());
  EXPECT_DOUBLE_EQ(model->spark(), 0);
  EXPECT_DOUBLE_EQ(model->phase(), 0);
  const double held = model->hold().value();
  EXPECT_GT(held, 0.32);  // the ring stops where it is
  run(*model, 500);
  EXPECT_DOUBLE_EQ(model->hold().value(), held);
  // The loop starts again by itself, with no new status needed.
  motion_.set(false);
  EXPECT_TRUE(model->loop().isAnimating());
}

}  // namespace
}  // namespace kalo::app
