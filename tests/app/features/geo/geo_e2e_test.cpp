// A new user's location report in the running app, against the stand-in
// service over real TLS: the first home start asks for consent, "Allow"
// reads a position from Qt Positioning's NMEA plug-in, and one report goes
// with the shipped map's codes for it; a restart the same UTC day sends
// nothing.
#include "app/features/geo/geo_report.h"
#include "app/features/geo/system_geo_source.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"
#include "tests/app/features/geo/nmea_feed.h"

#include <QGeoPositionInfoSource>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::waitLong;
using Json = nlohmann::json;

// The link's transport as the quality layer would read it.
class WifiLink final : public NetworkLinkReader {
 public:
  QCoro::Task<QualityLink> operator()() override {
    co_return QualityLink{QStringLiteral("wlan0"), QStringLiteral("wifi"), QStringLiteral("w1"), QStringLiteral("n1"),
                          true};
  }
};

// The app's report, counting the daily runs it has ended.
class CountedReport final : public GeoReport {
 public:
  CountedReport(GeoReportParts parts, int& ended) : GeoReport(std::move(parts)), ended_(ended) {}
  QCoro::Task<> reportDaily(AuthAuthenticated session) override {
    int& ended = ended_;
    QCoro::Task<> reporting = GeoReport::reportDaily(std::move(session));
    co_await std::move(reporting);
    ++ended;
  }

 private:
  int& ended_;
};

class GeoReportInTheApp : public HomeScreen {
 protected:
  GeoReportInTheApp() { service_.rule({{"path", "/v1/app/geo"}, {"status", 204}}); }

  std::unique_ptr<testing::RunningApp> startReportingApp() {
    const std::function<void(ProviderContainer&)> home = customise();
    return std::make_unique<testing::RunningApp>(
        service_,
        [this, home](ProviderContainer& providers) {
          home(providers);
          providers.override(networkLinkReaderProvider,
                             [](ProviderContainer&) { return std::make_unique<WifiLink>(); });
          providers.override(geoReportProvider, [this](ProviderContainer& c) {
            auto source =
                std::make_unique<SystemGeoSource>(SystemGeoSource::plugin(QStringLiteral("nmea"), feed_.parameters()));
            return std::make_unique<CountedReport>(appGeoReportParts(c, std::move(source)), reportsEnded_);
          });
        },
        std::vector<std::shared_ptr<Interceptor>>{hold_});
  }

  testing::NmeaFeed feed_{55.7558, 37.6173};  // Moscow, by the Kremlin
  int reportsEnded_ = 0;
};

TEST_F(GeoReportInTheApp, AllowSendsOneReportADayWithTheShippedMapsCodes) {
  if (!QGeoPositionInfoSource::availableSources().contains(QStringLiteral("nmea"))) {
    GTEST_SKIP() << "Qt Positioning's NMEA plug-in is not installed (libqt6positioning6-plugins)";
  }
  ASSERT_TRUE(feed_.listening());
  {
    auto app = startReportingApp();
    signIn(*app);
    ASSERT_TRUE(waitLong([&] { return app->shows("geoAllow"); })) << "the first home start asks";
    EXPECT_EQ(feed_.connections, 0) << "nothing is read before the answer";
    QSet<QByteArray> pictures;
    for (AppLang lang : kAppLangs) {
      app->providers().read(appLangProvider).choose(lang);
      const QImage image = app->shoot("geo-consent-app-" + langCode(lang));
      pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
    }
    EXPECT_EQ(pictures.size(), 3) << "the dialog follows the language";
    app->providers().read(appLangProvider).choose(AppLang::en);
    app->click("geoAllow");
    ASSERT_TRUE(waitLong([&] { return reportsEnded_ >= 1; }));
    EXPECT_FALSE(app->shows("geoRationale"));
  }
  const std::vector<Json> sent = service_.requestsFor("/v1/app/geo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(testing_support::StandinService::headerOf(sent[0], "Authorization"),
            "Bearer " + service_.signInState()["accessToken"].get<std::string>());
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"transport", "wifi"}, {"cc", "RU"}, {"region", "RU-MOW"}, {"city", "Moscow"}}));
  EXPECT_EQ(feed_.connections, 1);

  // The same UTC day: signed in still, never asked again, nothing read or sent.
  reportsEnded_ = 0;
  auto again = startReportingApp();
  ASSERT_TRUE(waitLong([&] { return again->shows("homeNormal") && reportsEnded_ >= 1; }));
  EXPECT_FALSE(again->shows("geoRationale"));
  EXPECT_EQ(service_.requestsFor("/v1/app/geo").size(), 1u);
  EXPECT_EQ(feed_.connections, 1);
}

}  // namespace
}  // namespace kalo::app
