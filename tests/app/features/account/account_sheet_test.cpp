// The account sheet: its state over a scripted deletion and layout switch,
// and the sheet as the person button opens it, in both layouts and three
// languages.
#include "app/features/account/account_sheet.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"

#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using testing::InlineView;
using testing::settle;

// Checks AccountSheetState on its own first and then through the person button's QML, with the
// service replaced by callbacks that count, wait or fail on demand. The fixture builds the state
// over providers of its own; a test sets the flags, opens the sheet, asks and answers, then reads
// texts, signals and counters. The hold keeps a deletion half done, so a test can look between its
// start and its end. Language, reduced motion and the build information source are shared by the
// whole process, so the destructor puts them back.
class AccountSheet : public ::testing::Test {
 protected:
  // The overrides and the build information source are in place before the state is built, and the
  // language is chosen last, so the English texts the tests compare do not depend on an earlier
  // test.
  AccountSheet() {
    ReducedMotion::instance().set(true);
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
    // A copy: QCoro's task moves from a non-const lvalue it returns.
    previousSource_ = AccountSheetState::setBuildInfoSource(
        [this]() -> QCoro::Task<std::optional<BuildInfo>> { co_return std::optional<BuildInfo>(buildInfo); });
    state_ = std::make_unique<AccountSheetState>(
        providers_, AccountSheetActions{.deleteAccount = [this]() -> QCoro::Task<> {
                                          // Counted before the wait and the throw, so an attempt
                                          // that is still held or that fails later counts as well.
                                          ++deletions;
                                          co_await deletionHold.pass();
                                          // Read only after the hold has let the deletion through,
                                          // so the flag's value at that moment decides the
                                          // outcome.
                                          if (deletionFails) throw std::runtime_error("HTTP 500");
                                        },
                                        .switchGrannyMode = [this](bool on) { switches.push_back(on); }});
    choose(AppLang::en);
  }
  ~AccountSheet() override {
    // The QML works on a bare pointer to the state, so the view has to go first.
    view_.reset();
    // Reset by hand because the hold, the flags and the list the callbacks use are declared after
    // the state and would otherwise be destroyed before it.
    state_.reset();
    // The source set by the constructor captures this fixture and must not outlive it.
    AccountSheetState::setBuildInfoSource(previousSource_);
    setCurrentLang(AppLang::ru);
    ReducedMotion::instance().set(false);
  }

  void choose(AppLang lang) {
    providers_.read(appLangProvider).choose(lang);
    settle();
  }
  // Opened and asked to delete, answered `yes`.
  void deleteWith(bool yes) {
    // The question has to come first: an answer without one starts no deletion.
    state_->askToDelete();
    state_->answer(yes);
    // With the hold closed this returns while the deletion is still waiting; with it open the
    // deletion has ended, well or badly.
    settle();
  }
  // The person button over the sheet's state, opened.
  void showSheet(bool granny, const char* shown = "account-version") {
    // Set before the QML is built, so the button starts in the wanted layout instead of changing
    // to it.
    state_->setGrannyMode(granny);
    view_ = std::make_unique<InlineView>(
        "Item {\n"
        "  required property AccountSheetState sheet\n"
        "  Rectangle { anchors.fill: parent; color: Theme.background }\n"
        "  AccountButton { sheetState: sheet; grannyMode: sheet.grannyMode }\n"
        "}\n",
        QVariantMap{{"sheet", QVariant::fromValue(state_.get())}}, 420, 640);
    ASSERT_TRUE(view_->root()) << view_->error();
    driver_.drive(&view_->window());
    driver_.click("accountButton");
    // Without build information the version line never shows, so such a test passes another item
    // to wait for.
    ASSERT_TRUE(testing::runUntil([&] { return driver_.shows(shown); }, 2000));
    settle(20);
  }

  QTemporaryDir dir_;
  ProviderContainer providers_;
  std::unique_ptr<AccountSheetState> state_;
  std::unique_ptr<InlineView> view_;
  testing::WindowDriver driver_;
  AccountSheetState::BuildInfoSource previousSource_;
  // Handed out afresh on each request, so a test changes what the sheet learns by changing this
  // before it opens.
  std::optional<BuildInfo> buildInfo = BuildInfo{QStringLiteral("0.3.20"), QStringLiteral("71")};
  int deletions = 0;
  bool deletionFails = false;
  // While closed it stops a deletion at its wait; opening it lets the deletion go on.
  testing::Hold deletionHold;
  std::vector<bool> switches;
};

TEST_F(AccountSheet, TheVersionLineOrNothingWithoutBuildInformation) {
  state_->open();
  settle();
  EXPECT_EQ(state_->versionLine(), QStringLiteral("Version 0.3.20 (71)"));
  choose(AppLang::ru);
  // The open sheet's line follows the language without being opened again.
  EXPECT_EQ(state_->versionLine(), QStringLiteral("Версия 0.3.20 (71)"));
  state_->close();
  // The state keeps what it read at the last opening, so the sheet is closed and opened again to
  // see the missing information.
  buildInfo.reset();
  state_->open();
  settle();
  EXPECT_TRUE(state_->versionLine().isEmpty());
}

TEST_F(AccountSheet, TheSwitchAsksForTheOtherLayoutAndClosesTheSheet) {
  for (const bool granny : {false, true}) {
    state_->setGrannyMode(granny);
    state_->open();
    QSignalSpy closes(state_.get(), &AccountSheetState::closeWanted);
    EXPECT_EQ(state_->switchText(), granny ? QStringLiteral("Restore all buttons") : QStringLiteral("Granny mode"));
    state_->flipGrannyMode();
    // The callback gets the layout wanted, not the present one: from the full layout (false) it
    // receives true, from the simplified one (true) it receives false.
    EXPECT_EQ(switches.back(), !granny);
    EXPECT_EQ(closes.count(), 1);
    state_->close();
  }
  EXPECT_EQ(switches.size(), 2u);
}

TEST_F(AccountSheet, CancelLeavesEverythingAsItWas) {
  state_->open();
  QSignalSpy asks(state_.get(), &AccountSheetState::confirmWanted);
  deleteWith(false);
  EXPECT_EQ(asks.count(), 1);
  EXPECT_EQ(deletions, 0);
  EXPECT_FALSE(state_->deleting());
  EXPECT_FALSE(state_->error());
  state_->answer(true);  // a late answer to no question
  settle();
  EXPECT_EQ(deletions, 0);
}

TEST_F(AccountSheet, WhileDeletingTheRowAndTheSwitchDoNothing) {
  state_->open();
  deletionHold.close();
  deleteWith(true);
  ASSERT_TRUE(state_->deleting());
  EXPECT_EQ(state_->deleteText(), QStringLiteral("Deleting…"));
  // Created after the first question, so it would count only a second one.
  QSignalSpy asks(state_.get(), &AccountSheetState::confirmWanted);
  state_->askToDelete();
  state_->flipGrannyMode();
  EXPECT_EQ(asks.count(), 0);
  EXPECT_TRUE(switches.empty());
  // Must exist before the hold opens, or the closing signal would be missed.
  QSignalSpy closes(state_.get(), &AccountSheetState::closeWanted);
  deletionHold.open();
  settle();
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(closes.count(), 1) << "deleted: the sheet closes";
}

TEST_F(AccountSheet, AFailureShowsItsMessageUntilTheNextAttemptStarts) {
  state_->open();
  deletionFails = true;
  deleteWith(true);
  EXPECT_FALSE(state_->deleting());
  EXPECT_EQ(state_->error(),
            QStringLiteral("Couldn't delete the account. Check your internet connection and try again."));
  // Holding the second attempt gives a moment when it has started but not yet failed; without the
  // hold only the returned message could be seen.
  deletionHold.close();
  deleteWith(true);
  EXPECT_FALSE(state_->error()) << "hidden as soon as the next attempt starts";
  deletionHold.open();
  settle();
  EXPECT_TRUE(state_->error()) << "and back when it fails too";
  EXPECT_EQ(deletions, 2);
}

TEST_F(AccountSheet, ASheetClosedDuringTheDeletionIsLeftAlone) {
  for (const bool fails : {false, true}) {
    state_->open();
    deletionFails = fails;
    deletionHold.close();
    deleteWith(true);
    state_->close();
    // Both spies start after close(), so signals from closing itself are not counted and zero
    // means the finished deletion touched nothing.
    QSignalSpy closes(state_.get(), &AccountSheetState::closeWanted);
    QSignalSpy changes(state_.get(), &AccountSheetState::changed);
    deletionHold.open();
    settle();
    EXPECT_EQ(closes.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    // In the second round the deletion fails, and even then no message is left for the next
    // opening.
    EXPECT_FALSE(state_->error());
  }
}

TEST_F(AccountSheet, TheConfirmationNamesTheBot) {
  // The spaces on both sides are part of the check, so a handle run together with its neighbours
  // fails.
  EXPECT_TRUE(state_->confirmWhatStays().contains(QStringLiteral(" ") + kaloBotHandle() + QStringLiteral(" stay:")));
  choose(AppLang::zh);
  EXPECT_TRUE(state_->confirmWhatStays().startsWith(QStringLiteral("您在 Telegram 机器人 @")));
}

TEST_F(AccountSheet, OnScreenInBothLayoutsAndEachLanguage) {
  for (const bool granny : {false, true}) {
    showSheet(granny);
    EXPECT_TRUE(driver_.shows("granny-mode-switch"));
    EXPECT_EQ(driver_.shows("accountSheetTitle"), !granny);
    EXPECT_EQ(driver_.shows("privacyPolicy"), !granny);
    EXPECT_EQ(driver_.shows("deleteAccount"), !granny);
    EXPECT_EQ(driver_.item("account-version")->property("text").toString(), QStringLiteral("Version 0.3.20 (71)"))
        << "granny " << granny;
    EXPECT_FALSE(driver_.item("granny-mode-switch")->property("checked").toBool()) << "always drawn off";
    QSet<QByteArray> pictures;
    for (AppLang lang : kAppLangs) {
      choose(lang);
      settle(20);
      const QImage image =
          driver_.shoot(QStringLiteral("account-sheet-%1-").arg(granny ? "simple" : "full") + langCode(lang));
      // The set compares whole pictures byte by byte: if one language drew the same as another, it
      // would hold 2 entries instead of 3.
      pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
    }
    EXPECT_EQ(pictures.size(), 3);
    choose(AppLang::en);
    // The next round builds a new view, so this one goes and the sheet is closed before the layout
    // changes.
    view_.reset();
    state_->close();
  }
}

TEST_F(AccountSheet, TheConfirmationAndAFailureOnScreen) {
  showSheet(false);
  driver_.click("deleteAccount");
  ASSERT_TRUE(testing::runUntil([&] { return driver_.shows("deleteConfirm"); }, 2000));
  settle(20);
  for (AppLang lang : kAppLangs) {
    choose(lang);
    settle(20);
    driver_.shoot("account-delete-confirmation-" + langCode(lang));
  }
  choose(AppLang::en);
  // With the keyboard's focus, "Delete" shows the light-blue frame of
  // every button: a 3 px ring of it around the red plate.
  const auto focusPixels = [](const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Adds 1 for an exact match of the opaque colour; blended edge pixels are left out.
      for (int x = 0; x < image.width(); ++x) count += image.pixel(x, y) == 0xFF9FE0FFu;
    }
    return count;
  };
  // The colour may already be on screen, so only the growth over this count is judged.
  const int before = focusPixels(driver_.shoot("account-delete-confirmation-en"));
  // Focus is given with the reason a Tab press has, since the frame is for the keyboard.
  driver_.item("deleteConfirm")->forceActiveFocus(Qt::TabFocusReason);
  settle(20);
  // A 3 px ring around a plate of 100 by 40 would cover about 3 * 280 = 840 pixels, so 300 leaves
  // room for rounded corners and smoothing.
  EXPECT_GT(focusPixels(driver_.shoot("account-delete-confirmation-focus-en")), before + 300);
  driver_.click("deleteCancel");
  ASSERT_TRUE(testing::runUntil([&] { return !driver_.shows("deleteConfirm"); }, 2000));
  EXPECT_EQ(deletions, 0);
  // A tap outside the confirmation (on the sheet's version line) leaves
  // the sheet as it was.
  driver_.click("deleteAccount");
  ASSERT_TRUE(testing::runUntil([&] { return driver_.shows("deleteConfirm"); }, 2000));
  driver_.click("account-version");
  ASSERT_TRUE(testing::runUntil([&] { return !driver_.shows("deleteConfirm"); }, 2000));
  EXPECT_TRUE(driver_.shows("deleteAccount"));
  EXPECT_EQ(deletions, 0);
  deletionFails = true;
  driver_.click("deleteAccount");
  ASSERT_TRUE(testing::runUntil([&] { return driver_.shows("deleteConfirm"); }, 2000));
  driver_.click("deleteConfirm");
  ASSERT_TRUE(testing::runUntil([&] { return driver_.shows("accountError"); }, 2000));
  // The cancelled and the dismissed confirmation added nothing, so this is the first deletion.
  EXPECT_EQ(deletions, 1);
  settle(20);
  driver_.shoot("account-sheet-failed-en");
}

TEST_F(AccountSheet, WithoutBuildInformationA16PixelSpace) {
  buildInfo.reset();
  showSheet(true, "granny-mode-switch");
  EXPECT_FALSE(driver_.shows("account-version"));
  // The hidden line is still in the item tree, and its parent is what keeps the space.
  QQuickItem* version = driver_.item("account-version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->parentItem()->height(), 16);
}

}  // namespace
}  // namespace kalo::app
