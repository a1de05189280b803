// The connect button's view offscreen: what screen readers see in each
// language, keyboard, mouse and touch activation, and pictures at fixed
// model times compared with the committed ones.
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/core/theme/theme.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/home/neon_connect_button_model.h"
#include "app/qml_module.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QPointingDevice>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kalo::app {
namespace {

using Haptics = std::vector<ConnectionHaptic>;

// Searches depth first from the given item itself and returns the first match, or null. It walks
// visual children, so objects that are not items have to be found through the QObject tree
// instead.
QQuickItem* findItem(QQuickItem* at, const char* name) {
  if (at->objectName() == QLatin1String(name)) return at;
  for (QQuickItem* child : at->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// One button in a 360 × 360 window on the page colour, the rim's reach.
class ConnectButtonView : public ::testing::Test {
 protected:
  // May be called several times in one test. With followsFrames off, the model's time moves only
  // by advance(), which keeps the pictures repeatable.
  void show(std::optional<AutoStatus> status, bool enabled = true, bool followsFrames = false) {
    // The old button goes before its window and before the model it is bound to, which is replaced
    // below. Any pointer got from it earlier is dead after this.
    button_.reset();
    window_.reset();
    model_ = std::make_unique<NeonConnectButtonModel>(
        status, enabled, NeonConnectButtonModel::Sources{&motion_, &lifecycle_, [this](ConnectionHaptic kind) {
                                                           haptics_.push_back(kind);
                                                         }});
    QObject::connect(model_.get(), &NeonConnectButtonModel::pressed, [this] { ++presses_; });
    window_ = std::make_unique<QQuickWindow>();
    window_->setColor(QColor::fromRgba(Theme::backgroundRgb));
    window_->resize(360, 360);
    QQmlComponent component(&engine_, qmlViewUrl(QStringLiteral("NeonConnectButton")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    QObject* made = component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model_.get()))},
         {QStringLiteral("followsFrames"), followsFrames}});
    // If the made object is not an item the cast gives null and the next check fails. Setting the
    // parent item places the button in the window but leaves ownership with button_.
    button_.reset(qobject_cast<QQuickItem*>(made));
    ASSERT_TRUE(button_);
    button_->setParentItem(window_->contentItem());
    // This offset puts the middle of the button at (180, 180), the point that centre() returns for
    // clicks and touches.
    button_->setPosition(QPointF(48, 48));
    window_->show();
    // Input and grabbed pictures need a window that is really shown, so the test waits for it to
    // be exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  QQuickItem* item(const char* name) const { return findItem(button_.get(), name); }
  QPoint centre() const { return QPoint(180, 180); }
  QImage picture() {
    // Lets changes that are still queued reach the scene before the picture is taken.
    QCoreApplication::processEvents();
    return window_->grabWindow();
  }
  void TearDown() override {
    button_.reset();
    window_.reset();
    setCurrentLang(AppLang::ru);
  }

  ReducedMotion motion_{nullptr};
  WindowLifecycle lifecycle_{nullptr};
  Haptics haptics_;
  int presses_ = 0;
  // Declared before the model, window and button, so the engine is destroyed after them; the
  // button needs the engine that created it.
  QQmlEngine engine_;
  std::unique_ptr<NeonConnectButtonModel> model_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> button_;
};

TEST_F(ConnectButtonView, ScreenReadersSeeOneButtonInEachLanguage) {
  // The folder is declared before the providers because the notifier opens it by reference; it
  // must still exist whenever they use it.
  QTemporaryDir prefs;
  ProviderContainer providers;
  providers.override(appLangProvider, [&prefs](ProviderContainer&) {
    return std::make_unique<AppLangNotifier>([&prefs] { return Preferences::open(prefs.path()); });
  });
  show(AutoStatus::disconnected);
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item("connect-button"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::Button);
  EXPECT_EQ(node->childCount(), 0) << "the emblem and the inner button are hidden";

  struct Case {
    AppLang lang;
    const char* on;
    const char* off;
  };
  for (const Case& c : {Case{AppLang::en, "Turn Kalo Brio on", "Turn Kalo Brio off"},
                        Case{AppLang::ru, "Включить Kalo Brio", "Выключить Kalo Brio"},
                        Case{AppLang::zh, "开启 Kalo Brio", "关闭 Kalo Brio"}}) {
    // A fresh spy for each language counts that one choice alone. The name also depends on the
    // status, so the count is checked before the status is changed below.
    QSignalSpy renamed(model_.get(), &NeonConnectButtonModel::accessibleNameChanged);
    providers.read(appLangProvider).choose(c.lang);
    EXPECT_EQ(renamed.count(), 1) << "screen readers hear of the new name";
    model_->setAutoStatus(AutoStatus::disconnected);
    EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.on));
    EXPECT_TRUE(node->state().checkable) << "a toggle, off";
    EXPECT_FALSE(node->state().checked);
    model_->setAutoStatus(AutoStatus::connected);
    EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.off));
    EXPECT_TRUE(node->state().checkable);
    EXPECT_TRUE(node->state().checked);
  }
  EXPECT_FALSE(node->state().disabled);
  model_->setEnabled(false);
  EXPECT_TRUE(node->state().disabled);
  model_->setEnabled(true);

  // The loop left the status at connected, where a press gives shortTap. Going back to
  // disconnected makes the connect haptic prove that the accessible action takes the same path as
  // a click.
  model_->setAutoStatus(AutoStatus::disconnected);
  ASSERT_NE(node->actionInterface(), nullptr);
  node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::connect});
}

TEST_F(ConnectButtonView, FollowsTheFramesOnlyWhileItMovesAndCanBeSeen) {
  show(AutoStatus::disconnected, true, true);
  // Looked up with findChild and not item(), since it is not sought among the visual items.
  QObject* frames = button_->findChild<QObject*>(QStringLiteral("connect-frames"));
  ASSERT_NE(frames, nullptr);
  EXPECT_TRUE(frames->property("active").toBool());  // breathing
  // Minimising and hiding are tried separately, with a return to normal between them to show that
  // the frames resume. Events are processed each time so the window's new state reaches the
  // button.
  window_->showMinimized();
  QCoreApplication::processEvents();
  EXPECT_FALSE(frames->property("active").toBool());
  window_->showNormal();
  QCoreApplication::processEvents();
  EXPECT_TRUE(frames->property("active").toBool());
  window_->hide();
  QCoreApplication::processEvents();
  EXPECT_FALSE(frames->property("active").toBool());

  show(std::nullopt, true, true);  // no status: nothing moves
  // show() has replaced the button, so the earlier pointer must not be used again.
  frames = button_->findChild<QObject*>(QStringLiteral("connect-frames"));
  ASSERT_NE(frames, nullptr);
  EXPECT_FALSE(frames->property("running").toBool());
  EXPECT_FALSE(frames->property("active").toBool());
}

TEST_F(ConnectButtonView, EnterSpaceAndClicksPressWhileThereIsAnAction) {
  show(AutoStatus::connected);
  QQuickItem* button = item("connectButton");
  // The Tab reason marks the focus as coming from the keyboard, which is what makes the focus ring
  // visible.
  button->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_TRUE(item("connect-keyboard-focus")->isVisible());
  QTest::keyClick(window_.get(), Qt::Key_Return);
  QTest::keyClick(window_.get(), Qt::Key_Enter);
  QTest::keyClick(window_.get(), Qt::Key_Space);
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre());
  // Return, Enter, Space and one click make four. The parentheses in Haptics(4, ...) build four
  // equal entries.
  EXPECT_EQ(presses_, 4);
  EXPECT_EQ(haptics_, Haptics(4, ConnectionHaptic::shortTap));
  // The point is inside the button's square, which begins at 48, but about 170 px from the centre,
  // so the square's corner must not take clicks.
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));  // outside the circle
  EXPECT_EQ(presses_, 4);

  model_->setEnabled(false);
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre());
  QTest::keyClick(window_.get(), Qt::Key_Space);
  EXPECT_EQ(presses_, 4);
}

// The platform's hold delay, set for the test: the handler reads it at each
// touch. Short where a test waits for a hold, long where a quick tap must
// stay a tap however slowly a loaded machine runs the test.
class HoldDelay {
 public:
  // The old interval is read before the new one is set, and the destructor restores it. The
  // setting belongs to the whole application, so without this a test would change the delay for
  // those after it; a copy would restore it twice.
  explicit HoldDelay(int ms) : before_(QGuiApplication::styleHints()->mousePressAndHoldInterval()) {
    QGuiApplication::styleHints()->setMousePressAndHoldInterval(ms);
  }
  ~HoldDelay() { QGuiApplication::styleHints()->setMousePressAndHoldInterval(before_); }
  HoldDelay(const HoldDelay&) = delete;
  HoldDelay& operator=(const HoldDelay&) = delete;

 private:
  int before_;
};

constexpr int kShortHoldMs = 100;
constexpr int kLongHoldMs = 60000;

TEST_F(ConnectButtonView, AMouseHeldDownIsAClick) {
  HoldDelay delay(kShortHoldMs);
  show(AutoStatus::disconnected);
  QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, centre());
  // Three times the hold delay, so a handler that took the mouse for a touch would have started a
  // hold by now.
  QTest::qWait(3 * kShortHoldMs);
  EXPECT_FALSE(model_->holding());
  QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, centre());
  // The press comes with the release and has the haptic of a plain click, however long the button
  // was down.
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::connect});
}

TEST_F(ConnectButtonView, ATouchHeldDownHoldsAndATouchTapPressesOnce) {
  // Optional so that the delay can be replaced midway: emplace destroys the first object, which
  // restores the platform's value, before the second one reads and keeps it.
  std::optional<HoldDelay> delay(std::in_place, kShortHoldMs);
  // One touch screen for the process, as the platform would have; the
  // toolkit keeps every device registered until the end.
  static QPointingDevice* const touch = QTest::createTouchDevice();
  show(AutoStatus::disconnected);
  // The touch is sent when this temporary sequence is destroyed at the end of the statement, so
  // press and release are separate events.
  QTest::touchEvent(window_.get(), touch).press(0, centre());
  QCoreApplication::processEvents();
  EXPECT_TRUE(button_->property("pressedNow").toBool()) << "a touch shrinks the button as a click does";
  // The hold is due after 100 ms; 5000 ms is just the limit for a slow machine, as the wait ends
  // once the model holds.
  ASSERT_TRUE(testing::runUntil([&] { return model_->holding(); }, 5000));
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::hold});
  EXPECT_EQ(presses_, 1);
  QTest::touchEvent(window_.get(), touch).release(0, centre());
  QCoreApplication::processEvents();
  EXPECT_FALSE(model_->holding());
  EXPECT_EQ(haptics_, (Haptics{ConnectionHaptic::hold, ConnectionHaptic::stop}));
  EXPECT_EQ(presses_, 1) << "the release after a hold is no click";

  // A tap is a press shorter than the hold delay, by the events' times: a
  // machine that stalls between the two must not turn it into a hold.
  delay.emplace(kLongHoldMs);
  haptics_.clear();
  QTest::touchEvent(window_.get(), touch).press(0, centre());
  QTest::touchEvent(window_.get(), touch).release(0, centre());
  QCoreApplication::processEvents();
  // The count was not cleared as the haptics were: one press from the hold and one from this tap.
  EXPECT_EQ(presses_, 2);
  EXPECT_EQ(haptics_, Haptics{ConnectionHaptic::connect});
}

// Pictures at fixed model times against the committed ones. With
// KALO_REGENERATE_GOLDENS=1 the committed ones are written instead.
class ConnectButtonGoldens : public ConnectButtonView {
 protected:
  void check(const QString& name) {
    // The folder is found from this source file's own path, so the pictures sit beside the test.
    testing::checkGolden(picture(), testing::goldenFolderBeside(__FILE__), QStringLiteral("connect-button"), name);
  }
};

TEST_F(ConnectButtonGoldens, EachStatus) {
  struct Case {
    std::optional<AutoStatus> status;
    const char* name;
  };
  for (const Case& c : {Case{std::nullopt, "absent"}, Case{AutoStatus::disconnected, "disconnected"},
                        Case{AutoStatus::connecting, "connecting"}, Case{AutoStatus::connected, "connected"},
                        Case{AutoStatus::disconnecting, "disconnecting"}}) {
    // A new model starts at the resting values of its status, so the single step of 1000 ms only
    // moves the loop, to 1000 / 6400 ≈ 0.156, and no transition is in the picture.
    show(c.status);
    model_->advance(1000);  // loop 0.156
    check(QString::fromLatin1(c.name));
  }
}

TEST_F(ConnectButtonGoldens, LightningHoldFocusAndReducedMotion) {
  show(AutoStatus::disconnected);
  model_->press();
  // Half of the 780 ms that the lightning lasts.
  model_->advance(390);  // spark 0.5
  check(QStringLiteral("lightning-0.5"));

  show(AutoStatus::connected);
  model_->pointerDown();
  model_->beginHold();
  // From the start at 0.32 the ring gains 760 × 0.0005 = 0.38.
  model_->advance(760);  // hold 0.7
  check(QStringLiteral("hold-0.7"));

  show(AutoStatus::disconnected);
  // No time is stepped here, so the loop is at its start and the focus ring is what sets this
  // picture apart.
  item("connectButton")->forceActiveFocus(Qt::TabFocusReason);
  check(QStringLiteral("focus"));

  // Set before show(), so the model is built with motion already reduced. The step of 1000 ms must
  // then change nothing in the picture.
  motion_.set(true);
  show(AutoStatus::connected);
  model_->advance(1000);
  check(QStringLiteral("reduced-motion-connected"));
}

}  // namespace
}  // namespace kalo::app
