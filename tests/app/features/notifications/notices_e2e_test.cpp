// A new user's path through the privacy notice and the notices in the
// running app: the real root view, providers and gate in this process,
// offscreen, against the stand-in service over real TLS, with the desktop's
// notification server played by the stand-in on a private bus. The first
// start shows the privacy notice, whose flags switch its language and whose
// "Continue" takes Enter; signed in, the service's notice reaches the
// server, and a click on it opens its link; the bell's sheet stores a flip
// with the whole switch map; a restart skips the notice.
#include "app/features/notifications/desktop_notifier.h"
#include "testing/notification-server/notification_server.h"
#include "testing/private-bus/private_bus.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"
#include "tests/app/support/screen_checks.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;
using testing_support::NotificationServer;
using testing_support::PrivateBus;
using testing_support::StandinService;
using Json = nlohmann::json;

constexpr char kNoticeLink[] = "https://example.org/news/42";

class NoticesInTheApp : public HomeScreen {
 protected:
  void SetUp() override {
    if (bus_.missing()) GTEST_SKIP() << bus_.error().toStdString();
    ASSERT_TRUE(bus_.running()) << bus_.error().toStdString();
    server_ = std::make_unique<NotificationServer>(bus_.address());
    ASSERT_TRUE(server_->ready()) << server_->failure();
    // The service's notice endpoints with their switches kept, one notice,
    // then nothing new after its cursor.
    service_.enableSignIn({{"assistant", true}});
    service_.rule({{"path", "/v1/notifications"},
                   {"method", "GET"},
                   {"body", Json{{"items", Json::array({{{"id", 42},
                                                         {"kind", "broadcast"},
                                                         {"title", "Spring offer"},
                                                         {"body", "Two months for the price of one."},
                                                         {"action", "url"},
                                                         {"url", kNoticeLink}}})},
                                 {"cursor", 42}}
                                .dump()}});
    service_.rule({{"path", "/v1/notifications"},
                   {"method", "GET"},
                   {"query", Json::array({"after", "42"})},
                   {"body", Json{{"items", Json::array()}, {"cursor", 42}}.dump()}});
  }

  // The app with the home's providers, its notifier on the private bus.
  std::unique_ptr<RunningApp> startNoticeApp() {
    const std::function<void(ProviderContainer&)> home = customise();
    return std::make_unique<RunningApp>(service_, [this, home](ProviderContainer& providers) {
      home(providers);
      providers.override(desktopNotifierProvider,
                         [this](ProviderContainer&) { return makeDbusNotifier(bus_.address()); });
    });
  }

  Json notifies() { return server_->calls("Notify"); }
  // The PUT requests of the notice switches that carried a switch map.
  std::vector<Json> switchSaves() {
    std::vector<Json> saves;
    for (const Json& record : service_.requestsFor("/v1/notifications/prefs")) {
      if (record.value("method", "") != "PUT") continue;
      const Json body = Json::parse(record.value("body", ""), nullptr, false);
      if (body.is_object() && body.contains("prefs")) saves.push_back(body);
    }
    return saves;
  }

  PrivateBus bus_;
  std::unique_ptr<NotificationServer> server_;
};

TEST_F(NoticesInTheApp, TheFirstStartsNoticeThenTheServicesNoticeOnTheDesktopItsClickAndTheSwitches) {
  {
    std::unique_ptr<RunningApp> running = startNoticeApp();
    RunningApp& app = *running;
    ASSERT_TRUE(app.window());

    // The privacy notice comes first, "Continue" focused, in the flags'
    // language.
    ASSERT_TRUE(waitLong([&] { return app.shows("acceptPrivacy"); }));
    EXPECT_TRUE(waitLong([&] { return app.focused("acceptPrivacy"); }));
    EXPECT_FALSE(app.shows("loginField"));
    const std::pair<const char*, const char*> titles[] = {
        {"flag_ru", "Ваши данные"}, {"flag_zh", "您的数据"}, {"flag_en", "Your data"}};
    for (const auto& [flag, title] : titles) {
      app.click(flag);
      EXPECT_EQ(app.item("privacyTitle")->property("text").toString(), QString::fromUtf8(title)) << flag;
    }
    // The flags took the click and left the focus where it was.
    EXPECT_TRUE(app.focused("acceptPrivacy"));
    QTest::keyClick(app.window(), Qt::Key_Return);
    ASSERT_TRUE(waitLong([&] { return app.shows("loginField") && app.item("mainButton")->isEnabled(); }));
    EXPECT_FALSE(app.shows("acceptPrivacy"));

    app.type("loginField", "123456789");
    ASSERT_TRUE(waitLong([&] { return app.shows("codeField") && app.item("codeField")->isEnabled(); }));
    app.type("codeField", QString::fromStdString(service_.latestCode()));
    ASSERT_TRUE(waitLong([&] { return app.shows("homeNormal"); }));

    // The service's notice on the desktop, acknowledged as shown.
    ASSERT_TRUE(waitLong([&] {
      const Json calls = notifies();
      return calls.is_array() && !calls.empty();
    })) << notifies().dump();
    const Json notify = notifies().at(0);
    EXPECT_EQ(notify["app_name"], "Kalo Brio");
    EXPECT_EQ(notify["summary"], "Spring offer");
    EXPECT_EQ(notify["body"], "Two months for the price of one.");
    EXPECT_EQ(notify["replaces_id"], 0);
    ASSERT_TRUE(waitLong([&] { return !service_.requestsFor("/v1/notifications/ack").empty(); }));
    EXPECT_EQ(Json::parse(service_.requestsFor("/v1/notifications/ack").at(0).value("body", "")),
              Json({{"ids", {42}}, {"event", "shown"}}));

    // A click on it opens its page through the link opener.
    ASSERT_EQ(server_->emitSignal("ActionInvoked", {notify["id"], "default"}), Json({{"ok", true}}));
    ASSERT_TRUE(waitLong([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_.at(0), QUrl(kNoticeLink));

    // The bell opens the switches; a flip stores the whole map.
    app.click("notificationsButton");
    ASSERT_TRUE(waitLong([&] { return app.shows("switch_assistant"); }));
    EXPECT_FALSE(app.shows("switch_support"));
    app.shoot("notices-settings-sheet");
    app.click("switch_broadcast");
    ASSERT_TRUE(waitLong([&] { return !switchSaves().empty(); }));
    EXPECT_EQ(switchSaves().at(0)["prefs"],
              Json({{"expiry", true}, {"broadcast", false}, {"update", true}, {"assistant", true}}));
    ASSERT_TRUE(waitLong([&] { return app.item("switch_broadcast")->isEnabled(); }));
    EXPECT_FALSE(app.item("switch_broadcast")->property("checked").toBool());
    QTest::keyClick(app.window(), Qt::Key_Escape);
  }

  // A restart goes past the notice to the saved session's home.
  std::unique_ptr<RunningApp> running = startNoticeApp();
  RunningApp& app = *running;
  ASSERT_TRUE(app.window());
  bool noticeShown = false;
  ASSERT_TRUE(waitLong([&] {
    noticeShown = noticeShown || app.shows("acceptPrivacy");
    return app.shows("homeNormal");
  }));
  EXPECT_FALSE(noticeShown);
  // The notice of the first run is not shown again: the cursor moved past it.
  ASSERT_TRUE(waitLong([&] { return service_.requestsFor("/v1/notifications").size() >= 2; }));
  EXPECT_EQ(StandinService::queryOf(service_.requestsFor("/v1/notifications").back(), "after"), "42");
  EXPECT_EQ(notifies().size(), 1u);
}

}  // namespace
}  // namespace kalo::app
