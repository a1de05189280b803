// The commands that reach the home from the tray, the host, the account
// sheet, notices and the view's controls, over a home of fakes in virtual
// time.
#include "app/core/async/detached.h"
#include "app/features/android_auto/home/auto_home_view.h"
#include "app/features/chat/support_chat.h"
#include "app/features/update/app_update.h"
#include "common/service_hosts.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/support/fake_launcher.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::HomeFixture;
using testing::Outcome;
using testing::PollNotingHome;

// The size is passed on because a string_view need not end in a zero byte; given the pointer
// alone, fromLatin1 would read on until it found one.
QString host(std::string_view name) { return QString::fromLatin1(name.data(), qsizetype(name.size())); }

// Helpers that bring the home to the states a command can meet: hooked to the tray, held in the
// middle of a connect, or with an update check of a chosen outcome.
class HomeCommands : public HomeFixture {
 protected:
  // A home whose tray is ready, so the tray holds its hooks.
  AutoHomeState& trayHome() {
    tray_.markReady(true);
    return shownHome();
  }
  // The home busy connecting: the controller's start waits.
  QCoro::Task<> connecting(AutoHomeState& home) {
    // The gate closes before the toggle, because the coroutine runs at once up to its first wait.
    // With the gate open the home could be past connecting when the expectations below look at it.
    // The caller keeps the task and decides how the start ends.
    vpn_->startGate.close();
    QCoro::Task<> toggling = home.toggle();
    EXPECT_TRUE(home.busy());
    EXPECT_EQ(home.status(), AutoStatus::connecting);
    return toggling;
  }
  // A missing key and a value that is no boolean both give nothing, so a comparison with true or
  // with false fails for either.
  std::optional<bool> stored(const std::string& key) {
    const std::optional<Preferences::Value> value = store()()->get(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  }
  // The update check answers with `update`, or fails when `fails`.
  void updateCheck(std::optional<AppUpdate> update, bool fails = false, int* checks = nullptr) {
    providers_.override(appUpdateProvider, [update, fails, checks](ProviderContainer&) {
      return std::make_unique<AppUpdateCheck>([update, fails, checks]() -> QCoro::Task<std::optional<AppUpdate>> {
        if (checks) ++*checks;
        // Thrown inside the coroutine, so the error reaches whoever awaits the check, not the code
        // that creates it.
        if (fails) throw std::runtime_error("the manifest is out of reach");
        co_return update;
      });
    });
    // The provider keeps an answer once it has one, as the two taps with a single check show
    // below. Without this call an earlier case's answer could stay in use.
    providers_.invalidate(appUpdateProvider);
  }
};

// The support chat's opener replaced for a test, noting whom it opens for.
class NotedSupportChat {
 public:
  // setOpener returns the opener it replaces, which is kept for the destructor. The new one
  // captures `this`, so it must not stay installed longer than this object lives.
  NotedSupportChat()
      : before_(SupportChat::setOpener([this](QQuickItem* context, std::int64_t account) -> QCoro::Task<> {
          opened.emplace_back(context, account);
          co_return;
        })) {}
  // Runs before the members are destroyed, so the opener that writes to `opened` is taken out
  // while the list still exists.
  ~NotedSupportChat() { SupportChat::setOpener(std::move(before_)); }
  // Declared before before_, whose initializer installs the opener, so the list is already
  // constructed when the opener can first be called.
  std::vector<std::pair<QQuickItem*, std::int64_t>> opened;

 private:
  SupportChat::Opener before_;
};

// The hooks are called as the tray would call them, and the effect is read at the home and the
// controller. The quit comes last, since it leaves the home closing and no further command would
// go through.
TEST_F(HomeCommands, TheTraysHooksReachTheHomesOperations) {
  tray_.markReady(true);
  PollNotingHome& home = pollNotingHome();
  ASSERT_EQ(tray_.owner, &home);

  // Emptied before the hook runs, so the list holds just the polls it causes. Each entry is the
  // poll's forced flag.
  home.polls.clear();
  tray_.onRouteChanged();
  settle();
  EXPECT_EQ(home.polls, std::vector<bool>{true}) << "a route change polls at once, forced";

  home.polls.clear();
  const int reads = vpn_->statusReads;
  ASSERT_TRUE(finish(tray_.onWake()).value);
  EXPECT_GT(vpn_->statusReads, reads);
  EXPECT_EQ(home.polls, std::vector<bool>{true});

  // The argument is the status the menu was showing, not the one wanted: from disconnected the
  // command connects.
  ASSERT_TRUE(finish(tray_.onCommand(AutoStatus::disconnected)).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_EQ(tray_.status(), AutoStatus::connected);

  ASSERT_TRUE(finish(tray_.onQuit()).value);
  EXPECT_TRUE(home.closing());
  EXPECT_EQ(vpn_->log.back(), "stop");
}

// Advanced is switched on so that the two modes can be told apart: the tray's connect uses Auto
// for this connection and leaves the user's setting as it was.
TEST_F(HomeCommands, TheTraysConnectConnectsInAutoModeWithoutTheFallbackNotice) {
  AutoHomeState& home = trayHome();
  home.setAdvanced(true);
  ASSERT_TRUE(finish(home.desktopCommand(AutoStatus::disconnected)).value);
  EXPECT_EQ(home.status(), AutoStatus::connected);
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"start"});
  EXPECT_TRUE(snacks_.empty()) << "Auto mode was asked for: no notice of a fallback";
  EXPECT_TRUE(home.advanced()) << "the user's mode stays";

  ASSERT_TRUE(finish(home.desktopCommand(AutoStatus::connected)).value);
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_EQ(vpn_->log.back(), "stop");
}

// Two kinds of command meet a home held in its start. Those made from a settled status are
// refused, while one made from connecting is a cancel and must not wait for the start it is meant
// to end.
TEST_F(HomeCommands, OnlyACancelGoesThroughABusyHome) {
  AutoHomeState& home = trayHome();
  QCoro::Task<> connect = connecting(home);
  vpn_->current = AutoStatus::connected;  // as a stale menu would have it
  const int reads = vpn_->statusReads;
  // The first value even agrees with the controller's status, so the refusal comes from the busy
  // home and not from a mismatch.
  for (AutoStatus stale : {AutoStatus::connected, AutoStatus::disconnected}) {
    ASSERT_TRUE(finish(home.desktopCommand(stale)).value);
  }
  EXPECT_EQ(vpn_->statusReads, reads) << "refused before the controller is asked";
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"start"});

  // The controller is back in the state of a running start. The closed stop gate holds the moment
  // between the stop's request and its end, so that disconnecting can be seen.
  vpn_->current = AutoStatus::connecting;
  vpn_->stopGate.close();
  QCoro::Task<> cancel = home.desktopCommand(AutoStatus::connecting);
  EXPECT_EQ(vpn_->log, (std::vector<std::string>{"start", "stop"})) << "cancelled at once";
  EXPECT_EQ(home.status(), AutoStatus::disconnecting);
  EXPECT_EQ(vpn_->statusReads, reads) << "a cancel does not wait for a read";
  vpn_->stopGate.open();
  settle();
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
  EXPECT_FALSE(home.busy());
}

// A command is a toggle made from the status the user saw. If the tray showed disconnected while
// the controller is connected by now, toggling would cut the connection the user asked for. So the
// controller is asked first, and on a difference the home and the tray just take over the actual
// status.
TEST_F(HomeCommands, ACommandTheControllerNoLongerMatchesOnlyRefreshesTheStatus) {
  struct Case {
    AutoStatus shown;   // the home's and the tray's
    AutoStatus actual;  // the controller's by now
  };
  for (const Case c :
       {Case{AutoStatus::disconnected, AutoStatus::connected}, Case{AutoStatus::connected, AutoStatus::disconnected}}) {
    home_.reset();
    // Set before the home is made, so that its opening read and the tray both show this status.
    // The controller changes behind their backs afterwards.
    vpn_->current = c.shown;
    AutoHomeState& home = trayHome();
    ASSERT_EQ(tray_.status(), c.shown);
    vpn_->log.clear();
    vpn_->current = c.actual;
    ASSERT_TRUE(finish(home.desktopCommand(c.shown)).value);
    EXPECT_TRUE(vpn_->log.empty()) << "neither a start nor a stop";
    EXPECT_EQ(home.status(), c.actual);
    EXPECT_EQ(tray_.status(), c.actual);
    EXPECT_FALSE(home.busy());
  }

  // A controller that does not answer counts as one that differs.
  vpn_->current = AutoStatus::disconnected;
  ASSERT_TRUE(finish(home_->readStatus()).value);
  vpn_->statusGate.close();
  QCoro::Task<> command = home_->desktopCommand(AutoStatus::disconnected);
  // Two waits follow one another, the command's own question to the controller and then the status
  // read after it. The second starts when the first has run out, hence two steps of time.
  advance(5s);
  advance(5s);
  EXPECT_TRUE(command.isReady());
  EXPECT_TRUE(vpn_->log.empty());
  EXPECT_FALSE(home_->status()) << "the status read ran out of time too";
  // The reads still held at the gate may end now, inside the test, and not while the fixture is
  // being taken down.
  vpn_->statusGate.open();
  settle();
}

TEST_F(HomeCommands, NoCommandWhileSignedOutOrClosing) {
  AutoHomeState& home = trayHome();
  session_->set(AuthUnauthenticated{});
  ASSERT_TRUE(finish(home.desktopCommand(AutoStatus::disconnected)).value);
  // Signed in again, so the refusal after the quit can only come from the closing home. Without
  // this line it would prove the signed-out rule a second time.
  session_->set(testing::homeSession());
  ASSERT_TRUE(finish(home.quitDesktop()).value);
  ASSERT_TRUE(finish(home.desktopCommand(AutoStatus::disconnected)).value);
  EXPECT_EQ(vpn_->log, std::vector<std::string>{"stop"}) << "only the quit's stop";
  EXPECT_EQ(home.status(), AutoStatus::disconnected);
}

// The quit marks the home as closing and moves the generation on within the call itself, before
// the stop has answered. A stop that hangs then costs 5 s at most and ends the quit without an
// error.
TEST_F(HomeCommands, QuitWaitsAtMostFiveSecondsForTheStop) {
  vpn_->current = AutoStatus::connected;
  AutoHomeState& home = trayHome();
  const int generation = home.generation();
  const int repaints = repaints_;
  vpn_->stopGate.close();  // a stop that does not end
  // captured() keeps an exception as the outcome's error, so the quit can be left running and its
  // result read later.
  QCoro::Task<Outcome<void>> quitting = testing::captured(home.quitDesktop());
  EXPECT_TRUE(home.closing());
  EXPECT_EQ(home.generation(), generation + 1);
  EXPECT_EQ(repaints_, repaints) << "the window goes: no repaint";
  // 4.9 s and then 0.1 s more meet the limit exactly: not ready before 5 s, ready at 5 s.
  advance(4'900ms);
  EXPECT_FALSE(quitting.isReady());
  advance(100ms);
  ASSERT_TRUE(quitting.isReady());
  EXPECT_FALSE(QCoro::waitFor(std::move(quitting)).error) << "a stop out of time is no failure";
  vpn_->stopGate.open();
  settle();
}

// The counterpart of the stop that runs out of time: one that answers with an error is passed on
// to the caller. The home counts as closing in both cases.
TEST_F(HomeCommands, AQuitWhoseStopFailsHandsTheFailureToTheTray) {
  vpn_->current = AutoStatus::connected;
  AutoHomeState& home = trayHome();
  vpn_->stopError = std::make_exception_ptr(std::runtime_error("the broker did not answer"));
  EXPECT_TRUE(finish(home.quitDesktop()).error);
  EXPECT_TRUE(home.closing());
}

// The order is observed from inside the poll. By then the status has been read once and no profile
// fetched; the access re-check that follows adds the fetch and a second status read, which makes
// reads + 2 and gets + 1.
TEST_F(HomeCommands, AWakeReadsTheStatusThenPollsThenReChecksAccess) {
  PollNotingHome& home = pollNotingHome();
  std::vector<std::string> order;
  const int reads = vpn_->statusReads;
  const int gets = profiles_->gets;
  home.polls.clear();
  home.onPoll = [&](bool) {
    order.push_back("poll");
    EXPECT_EQ(vpn_->statusReads, reads + 1) << "the status first";
    EXPECT_EQ(profiles_->gets, gets) << "access afterwards";
  };
  ASSERT_TRUE(finish(home.desktopWake()).value);
  EXPECT_EQ(home.polls, std::vector<bool>{true});
  EXPECT_EQ(order, std::vector<std::string>{"poll"});
  EXPECT_EQ(vpn_->statusReads, reads + 2) << "the access re-check reads the status too";
  EXPECT_EQ(profiles_->gets, gets + 1);
}

TEST_F(HomeCommands, AWakeWhileSigningOutDoesNothing) {
  vpn_->current = AutoStatus::connected;
  PollNotingHome& home = pollNotingHome();
  vpn_->stopGate.close();
  // The closed stop gate keeps the sign-out under way while the wake arrives. The counts are taken
  // after it has begun, so its own work is not laid to the wake.
  QCoro::Task<> signingOut = home.signOut();
  home.polls.clear();
  const int reads = vpn_->statusReads;
  const int gets = profiles_->gets;
  ASSERT_TRUE(finish(home.desktopWake()).value);
  EXPECT_EQ(vpn_->statusReads, reads);
  EXPECT_TRUE(home.polls.empty());
  EXPECT_EQ(profiles_->gets, gets);
  vpn_->stopGate.open();
  settle();
}

// Switching the layout on changes two settings in one repaint and stores both, the layout under a
// common key and the mode under the account's. Switching it off is not the reverse: Advanced is
// neither turned back on nor written.
TEST_F(HomeCommands, ASimplifiedLayoutTurnsAdvancedOffAndStoresBothChoices) {
  AutoHomeState& home = shownHome();
  home.setAdvanced(true);
  const int repaints = repaints_;
  home.setGrannyMode(true);
  EXPECT_EQ(repaints_, repaints + 1);
  EXPECT_TRUE(home.grannyMode());
  EXPECT_FALSE(home.advanced());
  EXPECT_EQ(stored(AutoHomeState::kGrannyModeKey), true);
  EXPECT_EQ(stored(AutoHomeState::advancedKey(testing::kHomeAccount)), false);

  // Switched off, only the layout is stored: the account's mode is left
  // as it is (here as another home of the account left it).
  store()()->set(AutoHomeState::advancedKey(testing::kHomeAccount), true);
  home.setGrannyMode(false);
  EXPECT_FALSE(home.grannyMode());
  EXPECT_FALSE(home.advanced()) << "Advanced stays off";
  EXPECT_EQ(stored(AutoHomeState::kGrannyModeKey), false);
  // True is the value put into the store by hand above. Had switching off stored the home's own
  // mode, it would read false here.
  EXPECT_EQ(stored(AutoHomeState::advancedKey(testing::kHomeAccount)), true);

  // A new home starts in the stored layout; signed out, only the layout is
  // stored.
  home.setGrannyMode(true);
  home_.reset();
  EXPECT_TRUE(shownHome().grannyMode());
  home_->setAdvanced(true);
  session_->set(AuthUnauthenticated{});
  home_->setGrannyMode(true);
  EXPECT_FALSE(home_->advanced());
  // Still true from setAdvanced() while signed in: the later switch turned Advanced off in the
  // home but had no account to store it for.
  EXPECT_EQ(stored(AutoHomeState::advancedKey(testing::kHomeAccount)), true);
}

TEST_F(HomeCommands, ANoticeTapWithAnAddressOpensItOnlyOverHttps) {
  AutoHomeState& home = shownHome();
  struct Case {
    std::optional<QString> url;
    bool opens;
  };
  // The scheme is compared without regard to case, so HTTPS passes. Plain http, script, file and
  // app schemes do not, nor does an https address with a space in its host, an empty one or a
  // missing one.
  const Case cases[] = {
      {QStringLiteral("https://www.kalo-brio.invalid/news"), true},
      {QStringLiteral("HTTPS://www.kalo-brio.invalid/news"), true},
      {QStringLiteral("http://www.kalo-brio.invalid/news"), false},
      {QStringLiteral("javascript:alert(1)"), false},
      {QStringLiteral("file:///etc/passwd"), false},
      {QStringLiteral("tg://resolve?domain=x"), false},
      {QStringLiteral("https://exa mple.invalid/"), false},
      {QString(), false},
      {std::nullopt, false},
  };
  // A launcher for each case starts with no links, so the count belongs to this tap alone.
  for (const Case& c : cases) {
    FakeLauncher launcher;
    ASSERT_TRUE(finish(home.onNoticeTap(NoticeTap{QStringLiteral("url"), c.url})).value);
    EXPECT_EQ(launcher.links.size(), c.opens ? 1u : 0u) << c.url.value_or(QStringLiteral("(none)")).toStdString();
  }
  // A refused address is dropped silently, with no notice to the user.
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(HomeCommands, AnUpdateTapOpensTheUpdatesAddressElseThisPlatformsReleaseFile) {
  const QString release = "https://" + host(hosts::kDownloadHost) + "/brio/Kalo-Brio_amd64.deb";
  const QUrl mirror(QStringLiteral("https://mirror.invalid/kalo-brio/releases/download/v9.0.0/Kalo-Brio_amd64.deb"));
  struct Case {
    std::optional<AppUpdate> update;
    bool fails;
    QString opened;
  };
  // The second case alone has an address of its own to open. No update, an update whose address is
  // empty and a check that throws all lead to the release file, so the tap opens one link in each
  // case.
  const Case cases[] = {
      {std::nullopt, false, release},
      {AppUpdate{QStringLiteral("9.0.0"), mirror, std::nullopt, QStringLiteral("linux")}, false, mirror.toString()},
      {AppUpdate{QStringLiteral("9.0.0"), QUrl(), std::nullopt, std::nullopt}, false, release},
      {std::nullopt, true, release},
  };
  AutoHomeState& home = shownHome();
  for (const Case& c : cases) {
    updateCheck(c.update, c.fails);
    FakeLauncher launcher;
    ASSERT_TRUE(finish(home.onNoticeTap(NoticeTap{QStringLiteral("update"), std::nullopt})).value);
    ASSERT_EQ(launcher.links.size(), 1u) << c.opened.toStdString();
    EXPECT_EQ(launcher.links[0].toString(), c.opened);
  }

  // The check runs once; a second tap takes its answer.
  int checks = 0;
  updateCheck(std::nullopt, false, &checks);
  FakeLauncher launcher;
  (void)finish(home.onNoticeTap(NoticeTap{QStringLiteral("update"), std::nullopt}));
  (void)finish(home.onNoticeTap(NoticeTap{QStringLiteral("update"), std::nullopt}));
  // The answer is shared but the opening is not: two taps make one check and two opened links.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(launcher.links.size(), 2u);
}

// A platform the table does not know, here "plan9", gets the base address itself, which ends in a
// slash and names no file.
TEST_F(HomeCommands, ThePlatformsReleaseFileIsTheFolderAloneWhenTheTableNamesNone) {
  const QString base = "https://" + host(hosts::kDownloadHost) + "/brio/";
  EXPECT_EQ(updateDownloadBase().toString(), base);
  EXPECT_EQ(releaseFileAddress("windows").toString(), base + "Kalo-Brio-Windows-x64.exe");
  EXPECT_EQ(releaseFileAddress("plan9").toString(), base);
}

// One launcher and one noted chat serve the whole test, so the totals at the end also prove that
// the taps in between opened nothing.
TEST_F(HomeCommands, SupportAndRenewTapsAndTheRest) {
  AutoHomeState& home = shownHome();
  QQuickItem screen;
  home.setScreen(&screen);
  NotedSupportChat chat;
  FakeLauncher launcher;
  ASSERT_TRUE(finish(home.onNoticeTap(NoticeTap{QStringLiteral("support"), std::nullopt})).value);
  ASSERT_EQ(chat.opened.size(), 1u);
  EXPECT_EQ(chat.opened[0].first, &screen);
  EXPECT_EQ(chat.opened[0].second, testing::kHomeAccount);

  ASSERT_TRUE(finish(home.onNoticeTap(NoticeTap{QStringLiteral("renew"), std::nullopt})).value);
  ASSERT_EQ(launcher.links.size(), 1u);
  EXPECT_EQ(launcher.links[0].toString(), "https://" + host(hosts::kWebPanelHostEn) + "/panel");

  // Three taps without a known action: no tap at all, an action the home does not handle, and an
  // address with no action. The last shows that an address alone is not enough to open it.
  for (const std::optional<NoticeTap>& other :
       {std::optional<NoticeTap>(), std::optional<NoticeTap>(NoticeTap{QStringLiteral("open"), std::nullopt}),
        std::optional<NoticeTap>(NoticeTap{std::nullopt, QStringLiteral("https://x.invalid/")})}) {
    ASSERT_TRUE(finish(home.onNoticeTap(other)).value);
  }
  session_->set(AuthUnauthenticated{});
  ASSERT_TRUE(finish(home.onNoticeTap(NoticeTap{QStringLiteral("support"), std::nullopt})).value);
  EXPECT_EQ(chat.opened.size(), 1u) << "signed out: no support chat";
  EXPECT_EQ(launcher.links.size(), 1u);
}

// The home is closed to the user first, then the stop gets its time, and the session is signed out
// last. A stop that hangs delays the sign-out by 3 s but does not prevent it.
TEST_F(HomeCommands, SignOutWaitsAtMostThreeSecondsForTheStopThenSignsThisDeviceOut) {
  vpn_->current = AutoStatus::connected;
  AutoHomeState& home = shownHome();
  AutoHomeView view(&home);
  ASSERT_EQ(home.status(), AutoStatus::connected);
  vpn_->stopGate.close();  // a stop that does not end

  runDetached("sign-out", [&home] { return home.signOut(); });
  settle();
  EXPECT_TRUE(home.closing());
  EXPECT_TRUE(home.busy());
  EXPECT_EQ(view.signOutText(), "Signing out…");
  EXPECT_FALSE(view.buttonEnabled());
  EXPECT_FALSE(view.look().controlsEnabled);
  EXPECT_FALSE(home.ticking()) << "the ticks stop";
  EXPECT_FALSE(home.accessTimerPending());

  const int reads = vpn_->statusReads;
  // 2.9 s and then 0.2 s more lie on either side of the 3 s limit.
  advance(2'900ms);
  EXPECT_EQ(session_->signOuts, 0) << "the stop still has its time";
  EXPECT_EQ(vpn_->statusReads, reads) << "a closing home reads no status";
  advance(200ms);
  EXPECT_EQ(session_->signOuts, 1);

  // Closing already: a second sign-out does nothing.
  runDetached("sign-out again", [&home] { return home.signOut(); });
  settle();
  EXPECT_EQ(session_->signOuts, 1);
  // The late stop ends after the sign-out has gone ahead without it.
  vpn_->stopGate.open();
  settle();
}

TEST_F(HomeCommands, RenewOpensTheWebPanelForEMailAndTheBotsTariffsForTelegram) {
  struct Case {
    LoginMethod method;
    AppLang lang;
    QString opened;
  };
  // The link's own query is removed, as the expected address carries the start code in its place
  // and nothing else.
  const QString bot = kaloBotLink().adjusted(QUrl::RemoveQuery).toString();
  // The sign-in method decides first: Chinese leads to the web panel for e-mail and to the bot for
  // Telegram. Within e-mail, Russian has its own host, and Chinese shares the English one.
  const Case cases[] = {
      {LoginMethod::email, AppLang::ru, "https://" + host(hosts::kWebPanelHostRu) + "/panel"},
      {LoginMethod::email, AppLang::en, "https://" + host(hosts::kWebPanelHostEn) + "/panel"},
      {LoginMethod::email, AppLang::zh, "https://" + host(hosts::kWebPanelHostEn) + "/panel"},
      {LoginMethod::telegram, AppLang::zh, bot + "?start=app_tariffs"},
  };
  AutoHomeState& home = shownHome();
  // Session and language change under one and the same home, so the address has to be worked out
  // at the tap and not when the home is made.
  for (const Case& c : cases) {
    FakeLauncher launcher;
    session_->set(testing::homeSession(c.method));
    setCurrentLang(c.lang);
    ASSERT_TRUE(finish(home.renewSubscription()).value);
    ASSERT_EQ(launcher.links.size(), 1u) << c.opened.toStdString();
    EXPECT_EQ(launcher.links[0].toString(), c.opened);
    if (c.method == LoginMethod::telegram) {
      EXPECT_EQ(QUrlQuery(launcher.links[0]).queryItems().size(), 1) << "only the start code";
    }
  }
  EXPECT_TRUE(snacks_.empty());

  // Signed out: nothing opens.
  FakeLauncher launcher;
  session_->set(AuthUnauthenticated{});
  ASSERT_TRUE(finish(home.renewSubscription()).value);
  EXPECT_TRUE(launcher.links.empty());
}

TEST_F(HomeCommands, ALinkThatDoesNotOpenSaysSoWhileTheHomeIsThere) {
  AutoHomeState& home = shownHome();
  const QUrl link(QStringLiteral("https://www.kalo-brio.invalid/news"));
  struct Case {
    FakeLauncher::Answer answer;
    bool snack;
  };
  // A launcher that refuses and one that throws look the same to the user: a notice appears and
  // the call itself ends without an error.
  for (const Case c : {Case{FakeLauncher::Answer::opened, false}, Case{FakeLauncher::Answer::refused, true},
                       Case{FakeLauncher::Answer::throws, true}}) {
    snacks_.clear();
    FakeLauncher launcher(c.answer);
    ASSERT_FALSE(finish(home.openLink(link)).error);
    EXPECT_EQ(snacks_.size(), c.snack ? 1u : 0u);
  }
  // The list is cleared before each case, so this is the notice of the throwing launcher alone.
  EXPECT_EQ(snacks_, std::vector<QString>{"Couldn't open the link: https://www.kalo-brio.invalid/news"});

  // A fault of the launcher itself is no failure to open: it goes on.
  {
    FakeLauncher launcher(FakeLauncher::Answer::faults);
    EXPECT_TRUE(finish(home.openLink(link)).error);
  }

  // In Russian, and not once the home is gone.
  setCurrentLang(AppLang::ru);
  snacks_.clear();
  FakeLauncher launcher(FakeLauncher::Answer::refused);
  // The launcher keeps its answer back until the home has been disposed. The refusal then arrives
  // with no home to show it, and the notice must not appear.
  launcher.hold.close();
  runDetached("a link", [&home, link] { return home.openLink(link); });
  settle();
  home.dispose();
  launcher.hold.open();
  settle();
  EXPECT_TRUE(snacks_.empty());
  FakeLauncher shown(FakeLauncher::Answer::refused);
  // From here on home_ is used, as `home` refers to the disposed one. The language is still
  // Russian, so the notice comes in Russian.
  makeHome();
  ASSERT_TRUE(finish(home_->openLink(link)).value);
  EXPECT_EQ(snacks_, std::vector<QString>{"Не удалось открыть ссылку: https://www.kalo-brio.invalid/news"});
}

}  // namespace
}  // namespace kalo::app
