// The home's view model over a home of fakes in virtual time, and the mode
// button drawn offscreen.
#include "app/features/android_auto/home/auto_home_view.h"
#include "app/core/api/http_client_error.h"
#include "app/core/async/detached.h"
#include "app/core/channel/method_channel.h"
#include "app/features/common/language_flags_model.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"

#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using testing::HomeFixture;
using testing::InlineView;
using testing::PollNotingHome;

// Adds a reader for the stored mode flag to the shared home fixture, so a test can hold three
// things against each other: what the button draws, what the home has in memory and what reached
// the preferences.
class HomeView : public HomeFixture {
 protected:
  std::optional<bool> storedAdvanced() {
    const std::optional<Preferences::Value> value = store()()->get(AutoHomeState::advancedKey(testing::kHomeAccount));
    // A missing value and a value of another type both give nullopt. That equals neither true nor
    // false, so a test expecting false fails when nothing was stored instead of taking absence for
    // "off".
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  }
};

TEST_F(HomeView, TheModeButtonKeepsItsWidthAndStoresTheModePollingOnlyWhenSwitchedOn) {
  PollNotingHome& home = pollNotingHome();
  AutoHomeView view(&home);
  InlineView shown("ModeButton {}", {{"view", QVariant::fromValue(static_cast<QObject*>(&view))}}, 400, 100);
  ASSERT_EQ(shown.error(), "");
  QQuickItem* button = shown.item(QStringLiteral("advance-mode-toggle"));
  ASSERT_NE(button, nullptr);
  // Measured before the first click, while the home is not in advanced mode. It is the width the
  // other label has to keep.
  const qreal autoWidth = button->width();
  EXPECT_GE(autoWidth, 204);
  EXPECT_GE(button->height(), 44);
  // Both labels exist all the time and trade places by opacity. The lookup has to find a label at
  // opacity 0 too, as the checks after the click read both.
  EXPECT_EQ(shown.item(QStringLiteral("modeToAdvanced"))->opacity(), 1);

  // Drops whatever was polled while the home and the view came up, so the list below holds only
  // polls caused by the clicks.
  home.polls.clear();
  // A real mouse event at the button's centre in window coordinates, so the QML handler is tested
  // along with the view model behind it.
  QTest::mouseClick(&shown.window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(button).center().toPoint());
  settle();
  EXPECT_TRUE(home.advanced());
  EXPECT_EQ(storedAdvanced(), true);
  EXPECT_EQ(home.polls, std::vector<bool>{true}) << "switched on, the route list is polled at once";
  EXPECT_EQ(button->width(), autoWidth) << "the same width when it reads Auto";
  EXPECT_EQ(shown.item(QStringLiteral("modeToAuto"))->opacity(), 1);
  EXPECT_EQ(shown.item(QStringLiteral("modeToAdvanced"))->opacity(), 0);

  QTest::mouseClick(&shown.window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(button).center().toPoint());
  settle();
  EXPECT_FALSE(home.advanced());
  EXPECT_EQ(storedAdvanced(), false);
  // The one entry is still the first click's. A poll on switching off would have added a second.
  EXPECT_EQ(home.polls, std::vector<bool>{true}) << "switched off, nothing is polled";

  // In another language the two labels still share one width.
  setCurrentLang(AppLang::ru);
  settle();
  // Translated labels may need another width, so this one is compared with itself across a flip
  // and not with the width measured in the first language.
  const qreal ruWidth = button->width();
  // The second click left the mode off, so this flip switches it on and swaps the visible label
  // once more.
  view.flipMode();
  settle();
  EXPECT_EQ(button->width(), ruWidth);
}

TEST_F(HomeView, TheScreenThatHoldsTheViewIsTheContextOfTheHomesPages) {
  AutoHomeState& home = shownHome();
  // Declared outside the block so that it outlives the view that takes it as its parent.
  QQuickItem screen;
  {
    // The block ends this view before the QML one is made, so the two never hold the home at the
    // same time.
    AutoHomeView view(&home, &screen);
    EXPECT_EQ(home.screen(), &screen);
  }
  // Declared in a screen's QML, the view has that item as its parent.
  InlineView shown("Item { id: root; objectName: \"screen\"; property var home; AutoHomeView { home: root.home } }",
                   {{"home", QVariant::fromValue(static_cast<QObject*>(&home))}}, 100, 100);
  ASSERT_EQ(shown.error(), "");
  EXPECT_EQ(home.screen(), shown.item(QStringLiteral("screen")));
}

TEST_F(HomeView, ALanguageChangeWhileAFailureShowsReChecksOnceAndRewordsIt) {
  AutoHomeState& home = shownHome();
  AutoHomeView view(&home);
  // The failure is shown directly, under the home's current generation, without a request having
  // to fail first. The result is asserted because the rest of the test needs a failure on show.
  ASSERT_TRUE(finish(home.showFailure(std::make_exception_ptr(
                                          HttpClientError(HttpClientError::Type::connection, "refused", ApiRequest{})),
                                      home.generation()))
                  .value);
  ASSERT_TRUE(home.failure());
  const QString english = view.lineText();
  EXPECT_TRUE(view.lineFailure());
  // The baseline for the count below. With the gate closed a get is still counted when it begins,
  // so the re-check is seen although it cannot finish.
  const int gets = profiles_->gets;
  profiles_->gate.close();  // the re-check waits, so the failure stays on show

  setCurrentLang(AppLang::zh);
  settle();
  EXPECT_EQ(profiles_->gets, gets + 1) << "one re-check";
  EXPECT_NE(view.lineText(), english);
  // Compared with the failure's own message, read after the change, so the line and the failure
  // must agree in the new language whatever the exact wording is.
  EXPECT_EQ(view.lineText(), home.failure()->message());
  EXPECT_EQ(view.statusText(), QStringLiteral("VPN 已关闭"));

  // Without a failure a change of language re-checks nothing.
  profiles_->gate.open();
  // Lets the waiting re-check finish, which clears the failure. The second half of the test
  // depends on that, hence the assertion.
  settle();
  ASSERT_FALSE(home.failure());
  // Taken after the re-check has ended, so that its get is not charged to the next language
  // change.
  const int after = profiles_->gets;
  setCurrentLang(AppLang::en);
  settle();
  EXPECT_EQ(profiles_->gets, after);
}

TEST_F(HomeView, TheCopiedCodeGivesItsSnackOnlyWhenTheClipboardTookIt) {
  std::vector<QString> written;
  bool fail = false;
  // This home is built by hand because it needs its own clipboard writer. Its snack signal must
  // therefore be connected here and its first frame reported before it settles.
  home_ = std::make_unique<AutoHomeState>(providers_, testing::kHomeAccount,
                                          AutoHomeOptions{.clock = &clock(),
                                                          .lifecycle = &lifecycle_,
                                                          .tray = &tray_,
                                                          .preferences = store(),
                                                          .writeClipboard = [&](QString text) -> QCoro::Task<> {
                                                            // The lambda is a coroutine, so the exception is
                                                            // kept in the task and reaches whoever awaits it,
                                                            // not the code that makes the call.
                                                            if (fail) throw std::runtime_error("no clipboard");
                                                            written.push_back(text);
                                                            co_return;
                                                          }});
  QObject::connect(home_.get(), &AutoHomeState::snack, [this](const QString& text) { snacks_.push_back(text); });
  lifecycle_.frameSwapped();
  settle();
  AutoHomeView view(home_.get());
  // A failed start leaves a failure that carries an error code, and without a code there is
  // nothing to copy.
  vpn_->startError = std::make_exception_ptr(PlatformException(QStringLiteral("tunnel")));
  ASSERT_TRUE(finish(home_->toggle()).value);
  ASSERT_TRUE(view.showCopy()) << view.lineText().toStdString();

  view.copyCode();
  settle();
  EXPECT_EQ(written, std::vector<QString>{*home_->failure()->code});
  EXPECT_EQ(snacks_, std::vector<QString>{QStringLiteral("Error code copied")});

  fail = true;
  view.copyCode();
  settle();
  // Still the one snack of the successful copy; the second attempt ran on the same failure and
  // added none.
  EXPECT_EQ(snacks_.size(), 1u) << "a failed write shows nothing";
}

TEST_F(HomeView, SigningOutDisablesEveryControlOfTheScreen) {
  AutoHomeState& home = shownHome();
  vpn_->startError = std::make_exception_ptr(PlatformException(QStringLiteral("tunnel")));
  ASSERT_TRUE(finish(home.toggle()).value);
  // The retry and copy buttons are in the list below, so the failure has to offer both.
  ASSERT_TRUE(home.failure() && home.failure()->retry && home.failure()->code);
  LanguageFlagsModel flags(providers_);
  InlineView shown("AutoHome {}",
                   {{"home", QVariant::fromValue(static_cast<QObject*>(&home))},
                    {"languageFlags", QVariant::fromValue(static_cast<QObject*>(&flags))}},
                   1000, 900);
  ASSERT_EQ(shown.error(), "");
  const char* const controls[] = {"signOut",     "advance-mode-toggle", "connectButton",  "accountButton",
                                  "tryAgain",    "supportContact",      "copyErrorCode",  "renewButton",
                                  "telegramBot", "telegramChat",        "telegramChannel"};
  // Looks the item up afresh each time, since a change of state may have removed the one found
  // before.
  const auto find = [&](const char* name) { return testing::findShownItem(shown.window().contentItem(), name); };
  for (const char* name : controls) {
    QQuickItem* item = find(name);
    // The later loop accepts an item that is gone. Without this check a misspelt name would pass
    // there unnoticed.
    ASSERT_TRUE(item != nullptr && item->isVisible()) << name << " is not on the screen";
    EXPECT_TRUE(item->isEnabled()) << name;
  }

  // Holds the sign-out halfway, so the screen can be examined while the home is closing.
  vpn_->stopGate.close();
  // Started without waiting for it: with the gate closed, waiting for its end here would not
  // return.
  runDetached("sign-out", [&home] { return home.signOut(); });
  settle();
  ASSERT_TRUE(home.closing());
  // Each control is gone ("Try again" waits while the home is busy) or off.
  for (const char* name : controls) {
    QQuickItem* item = find(name);
    EXPECT_TRUE(item == nullptr || !item->isVisible() || !item->isEnabled()) << name << " while signing out";
  }
  EXPECT_EQ(testing::findShownItem(shown.window().contentItem(), "signOut")->property("text").toString(),
            "Signing out…");
  // Lets the detached sign-out end while the home and the screen it works on still exist.
  vpn_->stopGate.open();
  settle();
}

}  // namespace
}  // namespace kalo::app
