// A new user's path through the home screen in the running app, by mouse
// and keys, with a picture of each step in each language, switched by the
// flags.
#include "tests/app/features/android_auto/home/home_screen_fixture.h"
#include "tests/app/support/screen_checks.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::connectAnswer;
using testing::frameLine;
using testing::homeProfile;
using testing::homeRoute;
using testing::HomeScreen;
using testing::homeSnapshot;
using testing::kConnectPath;
using testing::kHomeRouteId;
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

// The Advanced panel's row of `routeId` shows `part` ("routeChosen", the
// check; "routeSwitching", the spinner).
bool rowShows(RunningApp& app, const std::string& routeId, const char* part) {
  QQuickItem* row = app.item(routeId.c_str());
  QQuickItem* found = row != nullptr ? testing::findItem(row, part) : nullptr;
  return found != nullptr && found->isVisible();
}

// The body of the newest connect request the stand-in received.
Json lastConnect(testing_support::StandinService& service) {
  const std::vector<Json> requests = service.requestsFor(kConnectPath);
  return requests.empty() ? Json() : Json::parse(requests.back().at("body").get<std::string>());
}

// The lines the fake broker has read so far.
std::vector<Json> brokerLines(const QString& record) {
  QFile file(record);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const Json recorded = Json::parse(file.readAll().toStdString(), nullptr, false);
  std::vector<Json> lines;
  if (!recorded.is_object() || !recorded.contains("lines")) return lines;
  for (const Json& line : recorded["lines"]) lines.push_back(Json::parse(line.get<std::string>(), nullptr, false));
  return lines;
}

TEST_F(HomeScreen, ANewUserPicksAnAdvancedRouteConnectsOverItAndSwitches) {
  // Two German VLESS routes, so their labels count them; the link stays
  // unread until the test lets it.
  const std::string second(24, '2');
  service_.rule({{"path", "/v1/subscription/auto/container"},
                 {"body", homeSnapshot(Json::array({homeRoute(kHomeRouteId), homeRoute(second)})).dump()}});
  const std::int64_t expiry = QDateTime::currentSecsSinceEpoch() + 20 * 86'400 + 600;
  holdLink_ = true;
  script_ = Json::array({Json{{"read", 1}}, Json{{"write", frameLine(Json{{"state", "connected"}})}}, Json{{"read", 1}},
                         Json{{"write", frameLine(Json{{"state", "connected"}})}}, Json{{"untilEof", true}}});
  std::unique_ptr<RunningApp> running = startApp();
  RunningApp& app = *running;
  ASSERT_TRUE(app.window());
  signIn(app);
  if (HasFatalFailure()) return;

  // Advanced, while the link is still being read.
  ASSERT_TRUE(waitLong([&] { return app.shows("modeToAdvanced"); }));
  app.click("modeToAdvanced");
  ASSERT_TRUE(waitLong([&] { return app.shows("advanceRoutes"); }));
  ASSERT_TRUE(waitLong([&] { return shownText(app, "badgeText") == "Identifying network…"; }))
      << shownText(app, "badgeText").toStdString();
  shootInEveryLanguage(app, "advanced-identifying");

  // The link is Wi‑Fi: the stand-in's two routes, the first one checked.
  link_->gate.open();
  ASSERT_TRUE(waitLong([&] { return app.shows(kHomeRouteId.c_str()) && app.shows(second.c_str()); }));
  EXPECT_EQ(shownText(app, "badgeText"), QStringLiteral("Wi\u2011Fi"));
  EXPECT_TRUE(app.shows("badgeWifiIcon"));
  const auto labelOf = [&](const std::string& routeId) {
    QQuickItem* label = testing::findItem(app.item(routeId.c_str()), "routeLabel");
    return label != nullptr ? label->property("text").toString() : QString();
  };
  EXPECT_EQ(labelOf(kHomeRouteId), QStringLiteral("Germany \u00B7 1"));
  EXPECT_EQ(labelOf(second), QStringLiteral("Germany \u00B7 2"));
  EXPECT_TRUE(rowShows(app, kHomeRouteId, "routeChosen"));
  EXPECT_FALSE(rowShows(app, second, "routeChosen"));

  // A tap while disconnected moves the check and sends nothing.
  app.click(second.c_str());
  ASSERT_TRUE(waitLong([&] { return rowShows(app, second, "routeChosen"); }));
  EXPECT_FALSE(rowShows(app, kHomeRouteId, "routeChosen"));
  EXPECT_TRUE(service_.requestsFor(kConnectPath).empty());
  shootInEveryLanguage(app, "advanced-wifi");

  // Each route's manual connect has an answer of its own.
  for (const auto& [routeId, tag] : {std::pair{second, "t2"}, std::pair{kHomeRouteId, "t1"}}) {
    service_.rule(
        {{"path", kConnectPath},
         {"bodyMember", Json::array({"routeId", routeId})},
         {"body", connectAnswer(homeProfile(tag, routeId), expiry, "ticket-" + routeId.substr(0, 1)).dump()}});
  }

  // Connect: a manual connection over that route.
  app.click("connectButton");
  ASSERT_TRUE(waitLong([&] { return status(app) == "VPN is on"; })) << status(app).toStdString();
  Json connect = lastConnect(service_);
  EXPECT_EQ(connect.value("mode", ""), "manual");
  EXPECT_EQ(connect.value("routeId", ""), second);
  std::vector<Json> lines = brokerLines(record_.fileName());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("containerTicket", ""), "ticket-2");
  EXPECT_TRUE(rowShows(app, second, "routeChosen"));

  // Another tap: the spinner while the switch waits for its answer, then a
  // second request line and the check on the new route.
  hold_->close();
  app.click(kHomeRouteId.c_str());
  ASSERT_TRUE(waitLong([&] { return hold_->held == 1; }));
  ASSERT_TRUE(waitLong([&] { return rowShows(app, kHomeRouteId, "routeSwitching"); }));
  EXPECT_FALSE(rowShows(app, second, "routeChosen")) << "one row marked at a time";
  shootInEveryLanguage(app, "advanced-switching");
  hold_->open();
  ASSERT_TRUE(waitLong([&] { return rowShows(app, kHomeRouteId, "routeChosen"); }));
  EXPECT_FALSE(rowShows(app, kHomeRouteId, "routeSwitching"));
  connect = lastConnect(service_);
  EXPECT_EQ(connect.value("mode", ""), "manual");
  EXPECT_EQ(connect.value("routeId", ""), kHomeRouteId);
  lines = brokerLines(record_.fileName());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].value("containerTicket", ""), "ticket-1");
  EXPECT_EQ(status(app), "VPN is on");

  // A refused manual connect: the snack, and the connection stays as it was.
  service_.rule(
      {{"path", kConnectPath}, {"bodyMember", Json::array({"routeId", second})}, {"times", 1}, {"status", 503}});
  app.click(second.c_str());
  ASSERT_TRUE(waitLong([&] { return shownText(app, "snackText") == "Could not switch servers. Try again."; }))
      << shownText(app, "snackText").toStdString();
  ASSERT_TRUE(waitLong([&] { return rowShows(app, kHomeRouteId, "routeChosen"); }));
  EXPECT_EQ(brokerLines(record_.fileName()).size(), 2u);
  EXPECT_EQ(status(app), "VPN is on");

  // A short window: the controls go compact above the routes.
  app.window()->resize(1000, 420);
  ASSERT_TRUE(waitLong([&] { return app.item("advancedContent")->property("compact").toBool(); }));
  shootInEveryLanguage(app, "advanced-compact");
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
