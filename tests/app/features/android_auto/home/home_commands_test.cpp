// The commands the home view's controls run, over a home of fakes in
// virtual time: sign-out, the renewal and the opening of a link.
#include "app/core/async/detached.h"
#include "app/features/android_auto/home/auto_home_view.h"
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

QString host(std::string_view name) { return QString::fromLatin1(name.data(), qsizetype(name.size())); }

class HomeCommands : public HomeFixture {};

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
  advance(2'900ms);
  EXPECT_EQ(session_->signOuts, 0) << "the stop still has its time";
  EXPECT_EQ(vpn_->statusReads, reads) << "a closing home reads no status";
  advance(200ms);
  EXPECT_EQ(session_->signOuts, 1);

  // Closing already: a second sign-out does nothing.
  runDetached("sign-out again", [&home] { return home.signOut(); });
  settle();
  EXPECT_EQ(session_->signOuts, 1);
  vpn_->stopGate.open();
  settle();
}

TEST_F(HomeCommands, RenewOpensTheWebPanelForEMailAndTheBotsTariffsForTelegram) {
  struct Case {
    LoginMethod method;
    AppLang lang;
    QString opened;
  };
  const QString bot = kaloBotLink().adjusted(QUrl::RemoveQuery).toString();
  const Case cases[] = {
      {LoginMethod::email, AppLang::ru, "https://" + host(hosts::kWebPanelHostRu) + "/panel"},
      {LoginMethod::email, AppLang::en, "https://" + host(hosts::kWebPanelHostEn) + "/panel"},
      {LoginMethod::email, AppLang::zh, "https://" + host(hosts::kWebPanelHostEn) + "/panel"},
      {LoginMethod::telegram, AppLang::zh, bot + "?start=app_tariffs"},
  };
  AutoHomeState& home = shownHome();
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
  for (const Case c : {Case{FakeLauncher::Answer::opened, false}, Case{FakeLauncher::Answer::refused, true},
                       Case{FakeLauncher::Answer::throws, true}}) {
    snacks_.clear();
    FakeLauncher launcher(c.answer);
    ASSERT_FALSE(finish(home.openLink(link)).error);
    EXPECT_EQ(snacks_.size(), c.snack ? 1u : 0u);
  }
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
  launcher.hold.close();
  runDetached("a link", [&home, link] { return home.openLink(link); });
  settle();
  home.dispose();
  launcher.hold.open();
  settle();
  EXPECT_TRUE(snacks_.empty());
  FakeLauncher shown(FakeLauncher::Answer::refused);
  makeHome();
  ASSERT_TRUE(finish(home_->openLink(link)).value);
  EXPECT_EQ(snacks_, std::vector<QString>{"Не удалось открыть ссылку: https://www.kalo-brio.invalid/news"});
}

}  // namespace
}  // namespace kalo::app
