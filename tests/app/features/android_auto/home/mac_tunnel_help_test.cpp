// The macOS help: its texts in three languages, and the dialog over a
// window with the buttons of each kind, the controller's calls behind them
// and their failures.
#include "app/features/android_auto/home/mac_tunnel_help.h"

#include "app/core/i18n/app_lang.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using testing::InlineView;
using testing::settle;

// A controller that notes the help's calls and may fail them.
class HelpedVpn final : public AutoVpn {
 public:
  // The call is noted before the failure is thrown, so a failing run leaves the same record as a
  // working one. Because the throw happens inside a coroutine, the exception is kept in the task
  // and reaches the code that awaits it.
  QCoro::Task<> openExtensionSettings() override {
    calls.push_back("openExtensionSettings");
    if (fails) throw AutoVpnStateError("no native handler");
    co_return;
  }
  QCoro::Task<> revealApp() override {
    calls.push_back("revealApp");
    // A plain std::runtime_error, where openExtensionSettings throws AutoVpnStateError, so the
    // help meets two different exception types.
    if (fails) throw std::runtime_error("no native handler");
    co_return;
  }
  std::vector<std::string> calls;
  bool fails = false;
};

// The loops below run over this list, and the count of 9 texts in the first test depends on it
// having three entries.
constexpr MacTunnelHelp kKinds[] = {MacTunnelHelp::location, MacTunnelHelp::approval, MacTunnelHelp::reboot};

const char* nameOf(MacTunnelHelp kind) {
  switch (kind) {
    case MacTunnelHelp::location: return "location";
    case MacTunnelHelp::approval: return "approval";
    case MacTunnelHelp::reboot: return "reboot";
  }
  // Reached only by a value outside the three enumerators; the name serves just as a label in
  // traces and picture names.
  return "";
}

TEST(MacTunnelHelpTexts, EachKindHasItsOwnInEachLanguage) {
  struct Case {
    AppLang lang;
    MacTunnelHelp kind;
    const char* title;
    const char* stepsStart;
  };
  // Titles are compared whole, but the steps only by how they start, so the rest of a longer text
  // can be reworded without touching this table.
  for (const Case& c : {
           Case{AppLang::en, MacTunnelHelp::location, "Move Kalo Brio to Applications", "macOS turns VPN on only"},
           Case{AppLang::en, MacTunnelHelp::approval, "Allow Kalo Brio", "This is needed once."},
           Case{AppLang::en, MacTunnelHelp::reboot, "Restart your Mac", "macOS turns Kalo Brio on after"},
           Case{AppLang::ru, MacTunnelHelp::location, "Перенесите Kalo Brio в «Программы»", "macOS включает VPN"},
           Case{AppLang::ru, MacTunnelHelp::approval, "Разрешите Kalo Brio", "Это нужно один раз."},
           Case{AppLang::ru, MacTunnelHelp::reboot, "Перезагрузите Mac", "macOS включит Kalo Brio"},
           Case{AppLang::zh, MacTunnelHelp::location, "将 Kalo Brio 移到“应用程序”", "macOS 只为"},
           Case{AppLang::zh, MacTunnelHelp::approval, "允许 Kalo Brio", "只需设置一次。"},
           Case{AppLang::zh, MacTunnelHelp::reboot, "请重启 Mac", "重启后 macOS"},
       }) {
    // The text functions take no language argument and read the current one, so it has to be set
    // before they are called.
    setCurrentLang(c.lang);
    SCOPED_TRACE(std::string(langCode(c.lang).toStdString()) + " " + nameOf(c.kind));
    EXPECT_EQ(macTunnelTitle(c.kind).toStdString(), c.title);
    EXPECT_TRUE(macTunnelSteps(c.kind).startsWith(QString::fromUtf8(c.stepsStart)));
  }
  // The three kinds never share a text.
  for (AppLang lang : kAppLangs) {
    setCurrentLang(lang);
    QStringList all;
    // Three kinds with a notice, a title and steps each give 9 strings. If two kinds had the same
    // title, removeDuplicates would leave 8 and the check would fail for that language.
    for (MacTunnelHelp kind : kKinds) all << macTunnelNotice(kind) << macTunnelTitle(kind) << macTunnelSteps(kind);
    all.removeDuplicates();
    EXPECT_EQ(all.size(), 9);
  }
  // The current language outlives the test, so it goes back to Russian, the same value the dialog
  // fixture leaves behind.
  setCurrentLang(AppLang::ru);
}

// Runs the dialog in English, since the button labels are compared in that language, and puts
// Russian back at the end. The tests call show() to open a dialog and ended() to wait for its
// task.
class MacTunnelHelpDialog : public ::testing::Test {
 protected:
  MacTunnelHelpDialog() { setCurrentLang(AppLang::en); }
  ~MacTunnelHelpDialog() override { setCurrentLang(AppLang::ru); }

  // The dialog of `kind` over a window; `shown` ends when it closes.
  void show(MacTunnelHelp kind) {
    view_ = std::make_unique<InlineView>("Rectangle { objectName: \"screen\"; color: Theme.background }\n",
                                         QVariantMap{}, 480, 560);
    // A failed ASSERT in this helper returns from show() alone; the calling test goes on with its
    // next line.
    ASSERT_TRUE(view_->root()) << view_->error();
    driver_.drive(&view_->window());
    // The task is kept in a member so that it stays alive while the test clicks. captured() turns
    // its end into an outcome that ended() can poll for.
    shown_.emplace(testing::captured(showMacTunnelHelp(view_->root(), vpn_, kind)));
    // The dialog may appear some time after the call, so the title is polled for up to 2000 ms
    // before a test starts clicking.
    ASSERT_TRUE(testing::runUntil([&] { return driver_.shows("macTunnelTitle"); }, 2000));
    settle(20);
  }
  bool ended() {
    return testing::runUntil([&] { return shown_->isReady(); }, 2000);
  }

  // Members are destroyed in reverse order: the task goes first and the controller last, so the
  // controller outlives the view and the task that may still use it.
  HelpedVpn vpn_;
  std::unique_ptr<InlineView> view_;
  testing::WindowDriver driver_;
  std::optional<QCoro::Task<testing::Outcome<void>>> shown_;
};

TEST_F(MacTunnelHelpDialog, EachKindInEachLanguage) {
  for (MacTunnelHelp kind : kKinds) {
    show(kind);
    // The dialog stays open while the language changes, so the pictures show texts that follow the
    // switch, not a dialog opened anew. Three kinds in the app's languages give one picture per
    // pair.
    for (AppLang lang : kAppLangs) {
      setCurrentLang(lang);
      settle(20);
      driver_.shoot(QStringLiteral("mac-help-%1-").arg(nameOf(kind)) + langCode(lang));
    }
    setCurrentLang(AppLang::en);
    // A restart is something the user does alone, so that kind has just the OK button; the other
    // two also offer an action.
    EXPECT_EQ(driver_.shows("macTunnelAction"), kind != MacTunnelHelp::reboot) << nameOf(kind);
    driver_.click("macTunnelOk");
    EXPECT_TRUE(ended()) << "OK closes it";
    // OK must close the dialog without reaching the controller; the record is never cleared in
    // this loop, so a call from an earlier kind would show here too.
    EXPECT_TRUE(vpn_.calls.empty());
    view_.reset();
  }
}

TEST_F(MacTunnelHelpDialog, TheButtonsCloseThenCallTheController) {
  struct Case {
    MacTunnelHelp kind;
    const char* label;
    const char* call;
  };
  // Both actions run once with a working controller and once with one that throws, four rounds in
  // all, and the dialog must behave alike in each.
  for (const bool fails : {false, true}) {
    for (const Case& c : {Case{MacTunnelHelp::approval, "Open Settings", "openExtensionSettings"},
                          Case{MacTunnelHelp::location, "Show in Finder", "revealApp"}}) {
      SCOPED_TRACE(std::string(c.label) + (fails ? ", failing" : ""));
      // The controller is shared by all rounds, so its record is emptied and its failure mode set
      // before the dialog opens.
      vpn_.calls.clear();
      vpn_.fails = fails;
      show(c.kind);
      EXPECT_EQ(driver_.item("macTunnelAction")->property("text").toString().toStdString(), c.label);
      driver_.click("macTunnelAction");
      EXPECT_TRUE(ended());
      // Gives pending work a turn before the record is read.
      settle();
      // The whole list is compared, so a second call or a call to the other method fails as well
      // as a missing one.
      EXPECT_EQ(vpn_.calls, std::vector<std::string>{c.call});
      EXPECT_FALSE(driver_.shows("macTunnelTitle"));
      view_.reset();
    }
  }
}

TEST_F(MacTunnelHelpDialog, ATapOutsideClosesItAndAScreenGoneEndsTheWait) {
  show(MacTunnelHelp::reboot);
  // The point (5, 5) lies in the corner of the 480 × 560 window, outside the dialog.
  QTest::mouseClick(&view_->window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_TRUE(ended());
  show(MacTunnelHelp::approval);
  // The window goes while the dialog is still open. The task must end even so, or code awaiting
  // the help would wait forever.
  view_.reset();
  EXPECT_TRUE(ended());
  EXPECT_TRUE(vpn_.calls.empty());
}

TEST(MacTunnelHelpWithoutWindow, ShowsNothingAndEnds) {
  // With no item to show the dialog over, the task has to end by itself, as there is nothing a
  // user could close.
  HelpedVpn vpn;
  EXPECT_TRUE(testing::runToEnd(showMacTunnelHelp(nullptr, vpn, MacTunnelHelp::approval)).value);
}

}  // namespace
}  // namespace kalo::app
