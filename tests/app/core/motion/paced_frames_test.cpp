// The window's paced frames: the connect button and the assistant bubble's
// rings in one window step on the same ticks, at most 30 a second; hidden
// or minimised nothing ticks and nothing is drawn, and on show both move
// again at the next tick, from where they stopped.
#include "app/core/motion/paced_frames.h"

#include "app/core/motion/reduced_motion.h"
#include "app/core/theme/theme.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/home/neon_connect_button_model.h"
#include "app/features/chat/chat_items.h"
#include "app/qml_module.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/waits.h"

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <numeric>
#include <vector>

namespace kalo::app {
namespace {

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<QQuickItem> make(QQmlEngine& engine, const char* view, const QVariantMap& properties) {
  QQmlComponent component(&engine, qmlViewUrl(QString::fromLatin1(view)));
  EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
  return std::unique_ptr<QQuickItem>(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
}

// A window with a breathing connect button and the bubble's tappable mark.
class PacedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ReducedMotion::instance().set(false);
    model_ = std::make_unique<NeonConnectButtonModel>(
        AutoStatus::disconnected, true,
        NeonConnectButtonModel::Sources{&motion_, &lifecycle_, [](ConnectionHaptic) {}});
    window_ = std::make_unique<QQuickWindow>();
    window_->setColor(QColor::fromRgba(Theme::backgroundRgb));
    window_->resize(460, 460);
    button_ =
        make(engine_, "NeonConnectButton", {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model_.get())}});
    mark_ = make(engine_, "ZoometMark", {{QStringLiteral("size"), 62}, {QStringLiteral("tappable"), true}});
    ASSERT_TRUE(button_ && mark_);
    button_->setParentItem(window_->contentItem());
    mark_->setParentItem(window_->contentItem());
    mark_->setPosition(QPointF(380, 380));
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    buttonFrames_ = button_->findChild<PacedFrames*>(QStringLiteral("connect-frames"));
    rings_ = mark_->findChild<ZoometWavePainter*>();
    ASSERT_TRUE(buttonFrames_ && rings_);
    ringFrames_ = rings_->findChild<PacedFrames*>(QStringLiteral("zoomet-frames"));
    ASSERT_TRUE(ringFrames_);
    QObject::connect(buttonFrames_, &PacedFrames::triggered, [this](double ms) { buttonSteps_.push_back(ms); });
    QObject::connect(ringFrames_, &PacedFrames::triggered, [this](double ms) { ringSteps_.push_back(ms); });
    QObject::connect(window_.get(), &QQuickWindow::frameSwapped, [this] { ++frames_; });
  }
  void TearDown() override {
    mark_.reset();
    button_.reset();
    window_.reset();
  }

  ReducedMotion motion_{nullptr};
  WindowLifecycle lifecycle_{nullptr};
  QQmlEngine engine_;
  std::unique_ptr<NeonConnectButtonModel> model_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> button_, mark_;
  PacedFrames* buttonFrames_ = nullptr;
  PacedFrames* ringFrames_ = nullptr;
  ZoometWavePainter* rings_ = nullptr;
  std::vector<double> buttonSteps_, ringSteps_;
  int frames_ = 0;
};

TEST_F(PacedWindow, BothStepOnTheSameTicksAtThePace) {
  ASSERT_TRUE(testing::runUntil([&] { return ringSteps_.size() >= 15; }, 5000));
  EXPECT_EQ(buttonSteps_, ringSteps_) << "one tick steps both";
  // A late tick is followed by an early one, so single steps vary; on
  // average they keep the pace, not the display's refresh.
  const double mean = std::accumulate(ringSteps_.begin(), ringSteps_.end(), 0.0) / double(ringSteps_.size());
  EXPECT_GE(mean, 0.9 * 1000.0 / WindowPace::kPerSecond);
}

TEST_F(PacedWindow, HiddenOrMinimisedNothingMovesAndOnShowBothGoOn) {
  ASSERT_TRUE(testing::runUntil([&] { return !ringSteps_.empty(); }, 5000));
  for (const bool minimise : {false, true}) {
    SCOPED_TRACE(minimise ? "minimised" : "hidden");
    if (minimise) {
      window_->showMinimized();
    } else {
      window_->hide();
    }
    QTest::qWait(100);  // a frame already on its way when the window went
    EXPECT_FALSE(buttonFrames_->active());
    EXPECT_FALSE(ringFrames_->active());
    const double phase = rings_->phase();
    const double loop = model_->loop().value();
    const size_t buttonBefore = buttonSteps_.size(), ringsBefore = ringSteps_.size();
    frames_ = 0;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(minimise ? 1000 : 5000);
    const double share = (cpuSeconds() - cpuBefore) / (static_cast<double>(wall.nsecsElapsed()) / 1e9);
    EXPECT_EQ(frames_, 0);
    EXPECT_EQ(buttonSteps_.size(), buttonBefore);
    EXPECT_EQ(ringSteps_.size(), ringsBefore);
    EXPECT_EQ(rings_->phase(), phase);
    EXPECT_EQ(model_->loop().value(), loop);
    if (!minimise) {
      EXPECT_LT(share, 0.01) << "of one core while hidden";
    }

    window_->showNormal();
    QElapsedTimer shown;
    shown.start();
    ASSERT_TRUE(
        testing::runUntil([&] { return ringSteps_.size() > ringsBefore && buttonSteps_.size() > buttonBefore; }, 5000));
    // The first step counts from the show, not from the hide: however late
    // a loaded machine delivers it, it is no longer than the time since.
    EXPECT_LE(ringSteps_[ringsBefore], static_cast<double>(shown.elapsed()) + 1.0)
        << "the first step after the show is the time since the show, not the hidden time";
    EXPECT_NE(rings_->phase(), phase);
    EXPECT_NE(model_->loop().value(), loop);
  }
}

// The progress ring's turn pauses while its window is hidden or minimised
// and goes on once shown; a ring that does not turn is never paused, which
// the animation would refuse with a warning.
TEST(ProgressRingMotion, PausesOnlyWhileItsWindowIsHidden) {
  testing::LogCapture log;
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(100, 100);
  std::unique_ptr<QQuickItem> ring = make(engine, "ProgressRing", {});
  ASSERT_TRUE(ring);
  ring->setParentItem(window.contentItem());
  QObject* turn = nullptr;
  for (QObject* child : ring->findChildren<QObject*>())
    if (child->inherits("QQuickRotationAnimator")) turn = child;
  ASSERT_NE(turn, nullptr);
  EXPECT_TRUE(turn->property("running").toBool());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_FALSE(turn->property("paused").toBool());
  for (const bool minimise : {false, true}) {
    SCOPED_TRACE(minimise ? "minimised" : "hidden");
    if (minimise) {
      window.showMinimized();
    } else {
      window.hide();
    }
    ASSERT_TRUE(testing::runUntil([&] { return turn->property("paused").toBool(); }, 2000));
    window.showNormal();
    ASSERT_TRUE(testing::runUntil([&] { return !turn->property("paused").toBool(); }, 2000));
  }
  // A ring not shown does not turn, and its window's hiding leaves it so.
  ring->setVisible(false);
  EXPECT_FALSE(turn->property("running").toBool());
  window.hide();
  QTest::qWait(50);
  EXPECT_FALSE(turn->property("paused").toBool());
  EXPECT_EQ(log.count(QStringLiteral("setPaused")), 0) << log.messages.join(u'\n').toStdString();
}

}  // namespace
}  // namespace kalo::app
