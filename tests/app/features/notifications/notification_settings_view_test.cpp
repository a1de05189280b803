// The bell and its settings sheet offscreen, over the scripted centre: the
// bell opens the sheet, which loads, lists the switches and stores a flip
// with the whole map; and checked pictures of each of the sheet's states
// in each language.
#include "app/core/motion/reduced_motion.h"
#include "tests/app/features/notifications/settings_fixture.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"

#include <QAccessible>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kalo::app {
namespace {

using testing::allSwitches;
using testing::InlineView;
using testing::WindowDriver;

constexpr const char* kFour[] = {"switch_expiry", "switch_broadcast", "switch_update", "switch_assistant"};

class NotificationSettingsView : public testing::NotificationSettingsFixture {
 protected:
  NotificationSettingsView() { ReducedMotion::instance().set(true); }
  ~NotificationSettingsView() override {
    view_.reset();
    ReducedMotion::instance().set(false);
  }

  // The bell at the right end of a top bar on the page, in a window of the
  // app's size.
  void show() {
    view_.reset();
    view_ = std::make_unique<InlineView>(
        "Rectangle {\n"
        "  id: page\n"
        "  required property NotificationSettingsModel settings\n"
        "  color: Theme.background\n"
        "  NotificationsButton { objectName: 'bell'; x: 408; y: 12; settings: page.settings }\n"
        "}",
        QVariantMap{{QStringLiteral("settings"), QVariant::fromValue(static_cast<QObject*>(&model_))}}, 460, 720);
    ASSERT_TRUE(view_->root()) << view_->error();
    driver_.drive(&view_->window());
  }
  QObject* sheet() const {
    return view_->item(QStringLiteral("bell"))->findChild<QObject*>("notificationSettingsSheet");
  }
  // The sheet's own item, which its padding and content lie in.
  QQuickItem* sheetItem() const { return sheet()->property("contentItem").value<QQuickItem*>()->parentItem(); }
  void openSheet() {
    driver_.click("bell");
    ASSERT_TRUE(testing::runUntil([this] { return sheet()->property("opened").toBool(); }, 2000));
    laidOut();
  }
  // Lets the window lay out and draw what changed, so that a click lands
  // where the user sees the control.
  void laidOut() {
    testing::settle();
    view_->window().grabWindow();
  }
  QString text(const char* name) const { return driver_.item(name)->property("text").toString(); }

  NotificationSettingsModel model_{providers_};
  std::unique_ptr<InlineView> view_;
  WindowDriver driver_;
};

TEST_F(NotificationSettingsView, TheBellOpensTheSheetAndAFlipSendsTheWholeMap) {
  show();
  QQuickItem* bell = driver_.item("bell");
  ASSERT_TRUE(bell);
  EXPECT_TRUE(bell->isEnabled());
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(bell);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->text(QAccessible::Name), "Notifications");
  QObject* tip = nullptr;
  for (QObject* child : bell->findChildren<QObject*>()) {
    if (child->inherits("QQuickToolTip")) tip = child;
  }
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->property("text").toString(), "Notifications");
  EXPECT_EQ(centre_->loads, 0) << "nothing before the sheet opens";

  openSheet();
  EXPECT_EQ(centre_->loads, 1);
  EXPECT_EQ(text("notificationSettingsTitle"), "Notifications");
  EXPECT_FALSE(driver_.shows("notificationHint"));
  EXPECT_FALSE(driver_.shows("notificationProgress"));
  EXPECT_TRUE(driver_.shows("notificationFootnote"));
  EXPECT_FALSE(driver_.shows("switch_support"));
  qreal above = -1;
  for (const char* row : kFour) {
    ASSERT_TRUE(driver_.shows(row)) << row;
    const qreal y = InlineView::box(driver_.item(row)).y();
    EXPECT_GT(y, above) << row << " comes after the one before";
    above = y;
  }
  // The column 20 px from the sides, 16 px from the top and 20 px from the
  // bottom; the switches' titles line up with the sheet's.
  const QRectF sheetBox = InlineView::box(sheetItem());
  const QRectF columnBox = InlineView::box(driver_.item("notificationSettingsColumn"));
  EXPECT_DOUBLE_EQ(columnBox.left() - sheetBox.left(), 20);
  EXPECT_DOUBLE_EQ(sheetBox.right() - columnBox.right(), 20);
  EXPECT_DOUBLE_EQ(columnBox.top() - sheetBox.top(), 16);
  EXPECT_DOUBLE_EQ(sheetBox.bottom() - columnBox.bottom(), 20);
  EXPECT_DOUBLE_EQ(sheetBox.bottom(), 720) << "it stands on the window's edge";
  EXPECT_DOUBLE_EQ(InlineView::box(testing::findItem(driver_.item("switch_expiry"), "switchTitle")).left(),
                   columnBox.left());

  centre_->saveHold.close();
  driver_.click("switch_broadcast");
  laidOut();
  ASSERT_EQ(centre_->saved.size(), 1u);
  NoticeSwitches sent = allSwitches(false);
  sent[1].second = false;
  EXPECT_EQ(centre_->saved[0], sent);
  EXPECT_FALSE(driver_.item("switch_broadcast")->property("checked").toBool());
  for (const char* row : kFour) EXPECT_FALSE(driver_.item(row)->isEnabled()) << row << " while the save runs";
  driver_.click("switch_update");
  EXPECT_EQ(centre_->saved.size(), 1u);
  centre_->saveHold.open();
  testing::settle();
  for (const char* row : kFour) EXPECT_TRUE(driver_.item(row)->isEnabled()) << row;

  QTest::keyClick(&view_->window(), Qt::Key_Escape);
  ASSERT_TRUE(testing::runUntil([this] { return !sheet()->property("visible").toBool(); }, 2000));
  EXPECT_FALSE(model_.shown());
  openSheet();
  EXPECT_EQ(centre_->loads, 2) << "each opening loads";
}

// Each state of the sheet as it looks, in English, Russian and Chinese,
// with what it must show; the checks of the pictures reach into the sheet.
TEST_F(NotificationSettingsView, PicturesOfEachStateInEachLanguage) {
  struct State {
    const char* name;
    std::function<void()> before;  // ahead of the opening
    std::function<void()> after;   // once it shows
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  };
  const State states[] = {
      {"loading",
       [this] { signOut(); },
       [] {},
       {"notificationHint", "allowNotifications", "notificationProgress", "notificationFootnote"},
       {"notificationSwitches", "notificationError"}},
      {"four",
       [this] { centre_->loadAnswer = allSwitches(false); },
       [] {},
       {"switch_assistant", "notificationFootnote"},
       {"switch_support", "notificationHint", "notificationProgress", "notificationError"}},
      {"five",
       [this] { centre_->loadAnswer = allSwitches(true); },
       [] {},
       {"switch_assistant", "switch_support"},
       {"notificationHint", "notificationProgress", "notificationError"}},
      {"busy",
       [this] { centre_->loadAnswer = allSwitches(true); },
       [this] {
         centre_->saveHold.close();
         driver_.click("switch_update");
         EXPECT_FALSE(driver_.item("switch_update")->property("checked").toBool());
         for (const char* row : kFour) EXPECT_FALSE(driver_.item(row)->isEnabled()) << row;
       },
       {"switch_update"},
       {"notificationError"}},
      {"save-error",
       [this] {
         centre_->loadAnswer = allSwitches(true);
         centre_->saveFails = true;
       },
       [this] {
         driver_.click("switch_broadcast");
         EXPECT_EQ(centre_->saved.size(), 1u);
       },
       {"switch_broadcast", "notificationError"},
       {"notificationProgress"}},
      {"load-failed",
       [this] { centre_->loadFails = true; },
       [] {},
       {"notificationError", "notificationFootnote"},
       {"notificationSwitches", "notificationHint", "notificationProgress"}},
  };
  for (AppLang lang : kAppLangs) {
    setCurrentLang(lang);
    for (const State& state : states) {
      const std::string name = std::string("notification-settings-") + state.name + "-" + langCode(lang).toStdString();
      auth_->set(testing::settingsSession());
      centre_->reset();
      state.before();
      show();
      openSheet();
      state.after();
      laidOut();
      for (const char* item : state.shown) EXPECT_TRUE(driver_.shows(item)) << name << ": " << item;
      for (const char* item : state.hidden) EXPECT_FALSE(driver_.shows(item)) << name << ": " << item;
      driver_.shoot(QString::fromStdString(name));
      for (const std::string& fault : testing::layoutFaults(sheetItem())) ADD_FAILURE() << name << ": " << fault;
      centre_->saveHold.open();
      testing::settle();
    }
  }
}

}  // namespace
}  // namespace kalo::app
