/*
 * Checks the desktop tray against a fake window and a fake tray icon that record what is asked of
 * them: setup, menu and tooltip, hiding, quitting and the calls that wake the app. Tests send
 * events through the fakes' listeners, menu clicks or the messenger, let pending work finish with
 * settle(), and then read the fakes. The tray works only after initialize() has succeeded, and
 * readyTray() takes care of that step. The minimise option is kept in preferences in a temporary
 * folder, so it outlasts a tray object within a test.
 */
#include "app/features/android_auto/tray/desktop_tray.h"

#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "tests/app/features/android_auto/quality/waiting_adapter.h"
#include "tests/app/features/android_auto/tray/fake_shell.h"
#include "tests/app/support/task_outcome.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using testing::FakeShell;
using testing::settle;
using Kind = TrayMenuItem::Kind;

class TrayTest : public ::testing::Test {
 protected:
  // The menu test ends in Chinese; this gives the following test English again.
  ~TrayTest() override { setCurrentLang(AppLang::en); }
  // Each call opens the same folder, so what one tray has stored can be read by the next tray or
  // by the test itself.
  std::shared_ptr<Preferences> prefs() { return Preferences::open(folder_.path()); }
  std::unique_ptr<DesktopTray> makeTray() {
    // Only constructs the tray. Tests that must spoil something first, such as the icon, do so
    // before calling initialize() themselves.
    return std::make_unique<DesktopTray>(
        shell_.registry, messenger_, [this] { return prefs(); }, QStringLiteral("/icons/tray.ico"));
  }
  std::unique_ptr<DesktopTray> readyTray() {
    std::unique_ptr<DesktopTray> tray = makeTray();
    // Runs the event loop until the setup has finished, and would rethrow an exception from it.
    QCoro::waitFor(tray->initialize());
    EXPECT_TRUE(tray->ready());
    return tray;
  }
  void sendWake(const char* method) {
    // Takes the same path as a message from the host: a method name without arguments, encoded and
    // sent over the wake channel.
    messenger_.send(QString::fromLatin1(kDesktopWakeChannel), encodeMethodCall({QString::fromLatin1(method), {}}));
  }

  QTemporaryDir folder_;
  FakeShell shell_;
  Messenger messenger_;
  // Stands for the signed-in owner. The tests use only whether there is one.
  QObject owner_;
};

// The menu's words in one language.
struct Words {
  AppLang lang;
  QString connected, connecting, disconnecting, disconnected, signIn, checking;  // status lines
  QString connect, cancel, disconnect;                                           // actions
  QString minimize, open, quit;
};

// Filled by position, and all the words are of the same type: two swapped texts would compile and
// fail only as wrong labels. A new member of Words needs its value at the same place in each row.
const std::vector<Words> kWords = {
    {AppLang::en, "Connected", "Connecting…", "Disconnecting…", "Disconnected", "Sign in required",
     "Checking connection…", "Connect", "Cancel connection", "Disconnect", "Minimize to tray", "Open app", "Quit"},
    {AppLang::ru, "Подключено", "Подключение…", "Отключение…", "Отключено", "Требуется вход", "Проверяем подключение…",
     "Подключить", "Отменить подключение", "Отключить", "Сворачивать в трей", "Открыть приложение", "Завершить работу"},
    {AppLang::zh, "已连接", "正在连接…", "正在断开…", "已断开", "需要登录", "正在检查连接…", "连接", "取消连接", "断开",
     "最小化到系统托盘", "打开应用", "退出"},
};

// Goes through 3 languages, 5 statuses and both owner states, and builds the expected menu for
// each of the 30 combinations on its own, without help from the tray.
TEST_F(TrayTest, TheMenuAndTooltipFollowTheStatusAndTheOwnerInEachLanguage) {
  using Row = std::pair<QString, QString>;  // key, label; a separator has neither
  std::unique_ptr<DesktopTray> tray = readyTray();
  const std::vector<std::optional<AutoStatus>> statuses = {std::nullopt, AutoStatus::connected, AutoStatus::connecting,
                                                           AutoStatus::disconnecting, AutoStatus::disconnected};
  for (const Words& w : kWords) {
    for (const std::optional<AutoStatus>& status : statuses) {
      for (bool owner : {false, true}) {
        // The status line, and the action for the status shown.
        QString line = owner ? w.checking : w.signIn;
        // Stays empty for an unknown status and while disconnecting, when there is nothing to
        // choose. The menu then has 5 rows instead of 6.
        std::optional<Row> action;
        // An empty optional equals none of the statuses, so an unknown status passes all the
        // branches and keeps the line chosen by the owner. Once a status is known, the owner no
        // longer matters.
        if (status == AutoStatus::connected) {
          line = w.connected;
          action = Row{"connected", w.disconnect};
        } else if (status == AutoStatus::connecting) {
          line = w.connecting;
          action = Row{"connecting", w.cancel};
        } else if (status == AutoStatus::disconnecting) {
          line = w.disconnecting;
        } else if (status == AutoStatus::disconnected) {
          line = w.disconnected;
          action = Row{"disconnected", w.connect};
        }
        std::vector<Row> expected{{"", line}};
        if (action) expected.push_back(*action);
        expected.insert(expected.end(), {{"minimizeToTray", w.minimize}, {"show", w.open}, {"", ""}, {"quit", w.quit}});

        setCurrentLang(w.lang);
        tray->owner = owner ? &owner_ : nullptr;
        tray->update(status);
        // Language and owner are not arguments of update(), and the same status comes twice in a
        // row, once for each owner state. The explicit refresh keeps the check independent of
        // whether update() alone would build the menu again.
        tray->refresh();
        settle();
        const std::string name = langCode(w.lang).toStdString() + (owner ? " owner " : " ") +
                                 (status ? autoStatusName(*status).toStdString() : "none");
        // Must stop the test on a mismatch, because the loop and the offsets below index the menu
        // by the expected size.
        ASSERT_EQ(shell_.tray.menu.size(), expected.size()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          const TrayMenuItem& item = shell_.tray.menu[i];
          EXPECT_EQ(item.key, expected[i].first) << name << " #" << i;
          EXPECT_EQ(item.label, expected[i].second) << name << " #" << i;
          // The status line and the separator cannot be chosen; the rest can.
          EXPECT_EQ(item.enabled, i != 0 && item.kind != Kind::separator) << name << " #" << i;
        }
        EXPECT_EQ(shell_.tray.menu[0].kind, Kind::plain) << name;
        // Counted from the end because the action row comes and goes: the minimise item, at size -
        // 4, is row 1 of 5 or row 2 of 6.
        EXPECT_EQ(shell_.tray.menu[expected.size() - 2].kind, Kind::separator) << name;
        const TrayMenuItem& minimize = shell_.tray.menu[expected.size() - 4];
        EXPECT_EQ(minimize.kind, Kind::check) << name;
        EXPECT_TRUE(minimize.checked) << name;  // on by default
        // The product's name is the same in every language.
        EXPECT_EQ(shell_.tray.tip, "Kalo Brio · " + line) << name;
      }
    }
  }
}

TEST_F(TrayTest, InitializeSetsUpInOrderAndCloseRequestsHideTheWindow) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  // The order matters: closing is prevented only once a listener is there to hide the window
  // instead.
  EXPECT_EQ(shell_.window.calls, (std::vector<std::string>{"init", "listen", "prevent"}));
  EXPECT_EQ(shell_.tray.calls, (std::vector<std::string>{"icon", "menu", "tooltip", "listen"}));
  EXPECT_EQ(shell_.tray.icon, "/icons/tray.ico");
  EXPECT_TRUE(messenger_.hasHandler(QString::fromLatin1(kDesktopWakeChannel)));
  // A close hides the window, the minimise option does not matter.
  tray->handleMenuClick("minimizeToTray");
  EXPECT_FALSE(tray->minimizeToTray());
  // Plays the user's click on the close button. Even with the option just switched off the window
  // is hidden, not destroyed, so the tray can bring it back.
  shell_.window.listener.onCloseRequest();
  settle();
  EXPECT_FALSE(shell_.window.visible);
  EXPECT_FALSE(shell_.window.destroyed);
  // A press on the icon pops the menu up.
  shell_.tray.listener.onIconPress();
  EXPECT_EQ(shell_.tray.popUps, 1);
}

TEST_F(TrayTest, AStoreThatThrowsKeepsTheDefaultAndTheTrayStillComesUp) {
  // Built directly and not with makeTray(), whose preferences would open normally.
  DesktopTray tray(
      shell_.registry, messenger_,
      []() -> std::shared_ptr<Preferences> { throw std::runtime_error("the store is damaged"); }, QStringLiteral("i"));
  QCoro::waitFor(tray.initialize());
  EXPECT_TRUE(tray.ready());
  EXPECT_TRUE(tray.minimizeToTray());
  tray.handleMenuClick("minimizeToTray");  // no store to write to: only the menu changes
  settle();
  EXPECT_FALSE(tray.minimizeToTray());
  EXPECT_FALSE(shell_.tray.menu[2].checked);
}

TEST_F(TrayTest, AnIconThatDoesNotLoadLeavesTheTrayNotReadyAndTheWindowClosable) {
  shell_.tray.iconFails = true;
  std::unique_ptr<DesktopTray> tray = makeTray();
  // Finishes without throwing although the icon fails; only ready() tells that the setup stopped
  // halfway.
  QCoro::waitFor(tray->initialize());
  EXPECT_FALSE(tray->ready());
  // Nothing after the icon was done: closing stays the app's exit request.
  EXPECT_EQ(shell_.window.calls, (std::vector<std::string>{"init"}));
  // If closing were prevented without a tray icon, the user could hide the window and have no way
  // to get it back or quit.
  EXPECT_FALSE(shell_.window.preventClose);
  EXPECT_FALSE(messenger_.hasHandler(QString::fromLatin1(kDesktopWakeChannel)));
  tray->update(AutoStatus::connected);  // refresh does nothing while not ready
  settle();
  EXPECT_TRUE(shell_.tray.menu.empty());
  // Without a tray or a window manager from the host, the same.
  ShellRegistry none;
  DesktopTray bare(
      none, messenger_, [this] { return prefs(); }, QStringLiteral("i"));
  QCoro::waitFor(bare.initialize());
  EXPECT_FALSE(bare.ready());
}

TEST_F(TrayTest, TheMinimiseChoiceIsStoredAndReadBackByANewTray) {
  {
    std::unique_ptr<DesktopTray> tray = readyTray();
    // The option is on by default, so one click turns it off. The block then ends the first tray's
    // life, and the second can know the choice only from the store.
    tray->handleMenuClick("minimizeToTray");
    settle();
    EXPECT_FALSE(tray->minimizeToTray());
    EXPECT_FALSE(shell_.tray.menu[2].checked);  // the menu was built again
  }
  EXPECT_EQ(prefs()->get(kMinimizeToTrayKey), Preferences::Value(false));
  std::unique_ptr<DesktopTray> again = readyTray();
  EXPECT_FALSE(again->minimizeToTray());
  EXPECT_FALSE(shell_.tray.menu[2].checked);
}

TEST_F(TrayTest, AStaleActionDoesNothingAndTheCurrentOneCallsTheCommand) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  std::vector<AutoStatus> commands;
  tray->onCommand = [&commands](AutoStatus status) -> QCoro::Task<> {
    commands.push_back(status);
    // Makes the lambda a coroutine, as its body awaits nothing.
    co_return;
  };
  tray->update(AutoStatus::connecting);
  settle();
  // Keeps the key "connecting" from the menu as it was shown. An open menu may still send it after
  // the status has moved on.
  const QString built = shell_.tray.menu[1].key;  // the menu of "connecting"
  tray->update(AutoStatus::connected);
  // The key no longer matches the status "connected", so the click is dropped. Otherwise a click
  // meant as "Cancel connection" would cut a connection that has just been made.
  tray->handleMenuClick(built);
  settle();
  EXPECT_TRUE(commands.empty());
  tray->handleMenuClick("connected");
  settle();
  EXPECT_EQ(commands, std::vector<AutoStatus>{AutoStatus::connected});
  tray->owner = nullptr;
  tray->onCommand = {};
  tray->handleMenuClick("connected");  // no hook: nothing
  settle();
}

TEST_F(TrayTest, AMinimisedWindowHidesUnlessTheOptionIsOffOrAShowCameBetween) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  shell_.window.minimize();
  settle();
  EXPECT_FALSE(shell_.window.visible);  // gone from the taskbar

  // "Open app" before the hide has asked the window, which still reports
  // itself minimised when asked: the show wins.
  shell_.window.visible = true;
  // Makes the fake window go on reporting itself minimised after a restore. Asking the window is
  // then not enough: the tray has to remember that a show came in between.
  shell_.window.restoreLags = true;
  shell_.window.minimize();
  // No settle() stands between the minimise and this click, so the show arrives before the
  // postponed hide has run.
  tray->handleMenuClick("show");
  settle();
  EXPECT_TRUE(shell_.window.visible);
  shell_.window.restoreLags = false;
  // Reset by hand, since the lagging restore has left the fake minimised.
  shell_.window.minimized = false;
  // The last three calls on the window. Nothing follows "focus", so the earlier minimise did not
  // hide it afterwards.
  const std::vector<std::string> tail(shell_.window.calls.end() - 3, shell_.window.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"restore", "show", "focus"}));

  tray->handleMenuClick("minimizeToTray");
  shell_.window.minimize();
  settle();
  EXPECT_TRUE(shell_.window.visible);  // minimised on the taskbar
  EXPECT_TRUE(shell_.window.minimized);
}

TEST_F(TrayTest, QuitWaitsForTheOwnerThenDestroysTheWindowAndIgnoresLaterClicks) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  // Stands for a connection that takes time to stop: quitting stays suspended until the test
  // finishes it.
  Completion stopped;
  int quits = 0;
  tray->onQuit = [&]() -> QCoro::Task<> {
    ++quits;
    co_await stopped;
  };
  tray->handleMenuClick("quit");
  settle();
  EXPECT_TRUE(tray->quitting());
  EXPECT_FALSE(shell_.window.destroyed);  // the connection is still stopping
  // Four events arrive while quitting is under way: a second quit, a show, a close and a minimise.
  // The first must not start the preparation again, and the others must leave the window alone.
  tray->handleMenuClick("quit");
  tray->handleMenuClick("show");
  shell_.window.listener.onCloseRequest();
  shell_.window.minimize();
  settle();
  EXPECT_EQ(quits, 1);
  stopped.finish();
  settle();
  EXPECT_TRUE(shell_.window.destroyed);
  const std::vector<std::string> tail(shell_.window.calls.end() - 2, shell_.window.calls.end());
  // Closing is allowed again before the window is destroyed, as the setup had prevented it.
  EXPECT_EQ(tail, (std::vector<std::string>{"allow", "destroy"}));
  EXPECT_TRUE(shell_.window.visible);  // neither the later close nor the minimise hid it
}

TEST_F(TrayTest, AFailingQuitPreparationStillDestroysTheWindowAndIsPassedOnAfter) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  tray->onQuit = [this]() -> QCoro::Task<> {
    EXPECT_FALSE(shell_.window.destroyed);
    throw std::runtime_error("the stop failed");
    // Never reached, but without it the lambda would be an ordinary function that throws at the
    // call and not from the awaited task.
    co_return;
  };
  // Catches the exception into the outcome, so the test can first check that the window is gone. A
  // failed stop must not leave the app impossible to quit.
  const testing::Outcome<void> outcome = testing::runToEnd(tray->quit());
  EXPECT_TRUE(shell_.window.destroyed);
  ASSERT_TRUE(outcome.error);
  EXPECT_THROW(std::rethrow_exception(outcome.error), std::runtime_error);
}

TEST_F(TrayTest, WakeCallsReachTheirHooksAndARouteChangeEmptiesTheLinkCachesFirst) {
  std::unique_ptr<DesktopTray> tray = readyTray();
  // A link looked up before the change is kept until the change.
  int lookups = 0;
  QualityIoOptions options;
  // Counts the real lookups. The number grows only when the cached link is missing, which makes
  // emptied caches visible.
  options.containerLookup = [&lookups]() -> QCoro::Task<QualityLink> {
    ++lookups;
    QualityLink link;
    link.id = QStringLiteral("link");
    link.ok = true;
    co_return link;
  };
  testing::WaitingAdapter* adapter = nullptr;
  const std::unique_ptr<ApiClient> client = testing::waitingClient(&adapter);
  QualityIo io(
      *client, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  // The caches are static and may hold a link from an earlier test, so the count starts from an
  // empty state.
  QualityIo::invalidateWindowsNetwork();
  QCoro::waitFor(io.containerLink());
  // Answered from the cache, which is why one lookup is expected after two questions.
  QCoro::waitFor(io.containerLink());
  ASSERT_EQ(lookups, 1);

  // Without an owner the route change only empties the caches.
  sendWake("routeChanged");
  QCoro::waitFor(io.containerLink());
  EXPECT_EQ(lookups, 2);
  sendWake("wake");

  std::vector<std::string> log;
  tray->owner = &owner_;
  tray->onWake = [&log]() -> QCoro::Task<> {
    log.push_back("wake");
    co_return;
  };
  tray->onRouteChanged = [&] {
    // Asks for the link inside the hook. The count reaches 3 only if the caches were emptied
    // before the hook ran; with the opposite order the log would read "lookups 2".
    QCoro::waitFor(io.containerLink());
    log.push_back("route changed, lookups " + std::to_string(lookups));
  };
  sendWake("routeChanged");
  sendWake("wake");
  // An unknown method name reaches neither hook, so the log below holds just two entries.
  sendWake("somethingElse");
  messenger_.send(QString::fromLatin1(kDesktopWakeChannel), QByteArray("\x07\x0Croute", 7));  // cut: dropped
  settle();
  EXPECT_EQ(log, (std::vector<std::string>{"route changed, lookups 3", "wake"}));
  // Leaves no link of this test behind in the static caches.
  QualityIo::invalidateWindowsNetwork();
}

}  // namespace
}  // namespace kalo::app
