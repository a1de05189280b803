// A new user's path through the home screen in the running app, by mouse
// and keys, with a picture of each step in each language, switched by the
// flags.
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::frameLine;
using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;
using Json = nlohmann::json;

TEST_F(HomeScreen, ANewUserSignsInConnectsSeesTheRouteAndDisconnects) {
  const QString release = data_.filePath(QStringLiteral("release"));
  script_ = connectedScript(release);
  {
    std::unique_ptr<RunningApp> running = startApp();
    RunningApp& app = *running;
    ASSERT_TRUE(app.window());
    signIn(app);
    if (HasFatalFailure()) return;

    // Signed in: the VPN is off, the term is known.
    ASSERT_TRUE(waitLong([&] { return shownText(app, "homeTerm").startsWith("Subscription: "); }))
        << shownText(app, "homeTerm").toStdString();
    shootInEveryLanguage(app, "off");

    // Connect: the settings are fetched, then the connection starts.
    hold_->close();
    brokerGate_ = std::make_shared<Completion>();
    app.click("connectButton");
    ASSERT_TRUE(waitLong([&] { return hold_->held == 1; }));
    EXPECT_EQ(status(app), "Getting settings…");
    EXPECT_TRUE(app.shows("cancelConnection"));
    shootInEveryLanguage(app, "getting-settings");
    hold_->open();
    ASSERT_TRUE(waitLong([&] { return brokerStarts_ == 1; }));
    EXPECT_EQ(status(app), "Starting the connection…");
    shootInEveryLanguage(app, "starting");
    std::exchange(brokerGate_, nullptr)->finish();

    // On: the route label follows the frames.
    ASSERT_TRUE(waitLong([&] { return status(app) == "VPN is on"; })) << status(app).toStdString();
    ASSERT_TRUE(waitLong([&] { return shownText(app, "routeLabel").contains("Germany · VLESS"); }))
        << "\"" << shownText(app, "routeLabel").toStdString() << "\"";
    shootInEveryLanguage(app, "on");

    // Off again, through "Disconnecting…".
    app.click("connectButton");
    ASSERT_TRUE(waitLong([&] { return status(app) == "Disconnecting…"; })) << status(app).toStdString();
    shootInEveryLanguage(app, "disconnecting");
    QFile(release).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitLong([&] { return status(app) == "VPN is off"; })) << status(app).toStdString();

    // The Telegram places and the renewal reach the launcher with their links.
    opened_.clear();
    app.click("telegramBot");
    app.click("telegramChat");
    app.click("telegramChannel");
    app.click("renewButton");
    ASSERT_TRUE(waitLong([&] { return opened_.size() == 4; })) << [&] {
      std::string links;
      for (const QUrl& link : opened_) links += link.toString().toStdString() + " ";
      return links;
    }();
    EXPECT_EQ(QUrlQuery(opened_[0]).queryItemValue("start"), "ref_00000005");
    EXPECT_NE(opened_[1], opened_[2]);
    EXPECT_EQ(QUrlQuery(opened_[3]).query(), "start=app_tariffs");
    EXPECT_EQ(opened_[3].adjusted(QUrl::RemoveQuery), opened_[0].adjusted(QUrl::RemoveQuery));

    // An engine error frame: its message with its code, "Try again", copy.
    script_ =
        Json::array({Json{{"read", 1}}, Json{{"write", frameLine(Json{{"state", "error"}, {"reason", "core_start"}})}},
                     Json{{"untilEof", true}}});
    app.click("connectButton");
    ASSERT_TRUE(waitLong([&] { return status(app).endsWith("(code: engine_core_start)") && app.shows("tryAgain"); }))
        << status(app).toStdString();
    EXPECT_TRUE(app.shows("copyErrorCode"));
    EXPECT_TRUE(app.shows("supportContact"));
    shootInEveryLanguage(app, "error");
    app.click("copyErrorCode");
    ASSERT_TRUE(waitLong([&] { return shownText(app, "snackText") == "Error code copied"; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "engine_core_start");
    app.click("supportContact");
    ASSERT_TRUE(waitLong([&] { return app.shows("supportAddress"); }));
    shoot(app, "support-contact");
    app.click("supportClose");
    ASSERT_TRUE(waitLong([&] { return !app.shows("supportAddress"); }));

    // A small window.
    app.window()->resize(360, 640);
    shootInEveryLanguage(app, "360x640");
  }

  // The simplified layout, as the stored choice asks, after a restart.
  Preferences::openDefault()->set(AutoHomeState::kGrannyModeKey, true);
  std::unique_ptr<RunningApp> running = startApp();
  RunningApp& app = *running;
  ASSERT_TRUE(app.window());
  ASSERT_TRUE(waitLong([&] { return app.shows("homeSimple") && status(app) == "VPN is off"; }))
      << status(app).toStdString();
  EXPECT_FALSE(app.shows("advance-mode-toggle"));
  shoot(app, "simplified");
  Preferences::openDefault()->set(AutoHomeState::kGrannyModeKey, false);
}

TEST_F(HomeScreen, SignOutEndsAtTheSignInScreen) {
  std::unique_ptr<RunningApp> running = startApp();
  RunningApp& app = *running;
  ASSERT_TRUE(app.window());
  signIn(app);
  if (HasFatalFailure()) return;
  app.click("signOut");
  // The sign-in again, once it knows the sign-in methods.
  ASSERT_TRUE(waitLong([&] { return app.shows("loginField") && app.item("mainButton")->isEnabled(); }));
  shoot(app, "signed-out");
}

}  // namespace
}  // namespace kalo::app
