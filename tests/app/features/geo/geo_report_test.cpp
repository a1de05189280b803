// The geo report over a scripted source, service and clock: the body's
// field filter, the one-time consent, the daily mark, and the consent
// dialog on screen.
#include "app/features/geo/geo_report.h"

#include "app/core/api/api_client.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"

#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::settle;

// The account number is part of the token, so a recorded request shows whose session sent it:
// account 7 gives the header "Bearer token-7".
AuthAuthenticated session(std::int64_t account) {
  return AuthAuthenticated(LoginMethod::email, Account{account, QStringLiteral("a@example.org"), true, false},
                           QStringLiteral("token-%1").arg(account), QStringLiteral("refresh"));
}

// The places the scripted source reports: Moscow, the Atlantic.
constexpr double kMoscow[] = {55.7558, 37.6173};
constexpr double kSea[] = {0, -30};

// Plays the platform's position service. Tests set the fix and the permission between calls and
// afterwards look at what was asked of it; closing hold keeps a read waiting for as long as a test
// needs.
class ScriptedSource final : public GeoSource {
 public:
  QCoro::Task<std::optional<GeoFix>> read(bool agreed) override {
    // Noted before the wait, so a test can count a read that is still held.
    reads.push_back(agreed);
    co_await hold.pass();
    if (!agreed) co_return std::nullopt;
    co_return std::optional<GeoFix>(fix);
  }
  QCoro::Task<> request() override {
    // Takes down whether the agreement was already stored at the moment of the platform prompt;
    // looking at the store afterwards could not show the order. A source without a store records
    // false.
    agreedAtRequest = store && store->get(GeoReport::kAgreedKey).has_value();
    ++requests;
    co_return;
  }
  // Copies: QCoro's task moves from a non-const lvalue it returns.
  QCoro::Task<QString> state(bool) override { co_return QString(permission); }

  std::optional<GeoFix> fix = GeoFix{kMoscow[0], kMoscow[1], std::nullopt, std::nullopt};
  QString permission = QStringLiteral("unknown");
  std::vector<bool> reads;
  int requests = 0;
  bool agreedAtRequest = false;
  std::shared_ptr<Preferences> store;
  testing::Hold hold;
};

// The service's geo endpoint: every POST noted, answered with `status`.
class GeoService final : public HttpAdapter {
 public:
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    // Parsing is told not to throw: a body that is not JSON becomes a discarded value, and the
    // comparison in the test fails instead. A missing header is recorded as an empty string.
    posts.push_back({request.url.path().toStdString(), request.header("Authorization").value_or(""),
                     Json::parse(request.body.toStdString(), nullptr, false)});
    co_return http::Response{status, {}, ""};
  }
  void close(bool) override {}
  struct Post {
    std::string path;
    std::string authorization;
    Json body;
  };
  std::vector<Post> posts;
  long status = 204;
};

// Runs the real report and the real region map over a scripted source, service and clock. The
// report takes its parts as functions that read the fixture's fields when called, so a test may
// change the transport or the answer after construction.
class GeoReportTest : public ::testing::Test {
 protected:
  GeoReportTest() : client_(ApiClientOptions{}, makeService()) {
    // Installed before the report is made, so whatever asks for the time gets the virtual clock.
    AppClock::install(&clock_);
    store_ = Preferences::open(dir_.path());
    auto source = std::make_unique<ScriptedSource>();
    // The report takes over the source; this plain pointer is kept for the tests and is valid as
    // long as report_ lives.
    source_ = source.get();
    source_->store = store_;
    report_ = std::make_unique<GeoReport>(
        GeoReportParts{.client = &client_,
                       .source = std::move(source),
                       .loadMap = []() -> QCoro::Task<RegionMap> { return RegionMap::load(); },
                       .preferences = [this] { return store_; },
                       .linkTransport = [this]() -> QCoro::Task<QString> { co_return QString(transport); },
                       .askRationale = [this](QObject*) -> QCoro::Task<std::optional<bool>> {
                         ++dialogs;
                         co_return answer;
                       }});
  }
  // The clock is a member and dies with the fixture, so the process must let go of it first.
  ~GeoReportTest() override { AppClock::install(nullptr); }

  std::unique_ptr<HttpAdapter> makeService() {
    auto service = std::make_unique<GeoService>();
    service_ = service.get();
    return service;
  }
  // Writes the stored agreement directly, for tests that begin after the consent.
  void agree() { store_->set(GeoReport::kAgreedKey, true); }
  void reportFor(std::int64_t account) { runToEnd(report_->reportDaily(session(account))); }

  QTemporaryDir dir_;
  VirtualClock clock_{1'765'000'000'000};  // 2025-12-06 05:46:40 UTC
  // Has to stay declared before client_: makeService sets it while client_ is being built, and an
  // initialiser that ran later would put it back to null.
  GeoService* service_ = nullptr;
  ApiClient client_;
  std::shared_ptr<Preferences> store_;
  ScriptedSource* source_ = nullptr;
  // Declared after client_, whose address it holds, so it is destroyed before it.
  std::unique_ptr<GeoReport> report_;
  QObject screen_;
  QString transport = QStringLiteral("wifi");
  // True stands for "Allow", false for "Not now", and empty for a dialog closed without an answer.
  std::optional<bool> answer = true;
  int dialogs = 0;
};

// Whether there is a body at all depends on the raw input, before filtering. The country "RUS" is
// dropped, yet its presence lets the city through; the same city with neither country nor region
// gives nothing.
TEST(GeoBody, KeepsOnlyWhatIsWorthSending) {
  struct Case {
    const char* name;
    Json raw;
    std::optional<Json> want;
  };
  const std::string long120(120, 'r');
  const std::string long96(96, 'r');
  for (const Case& c : {
           Case{"all five on a cellular link",
                Json{{"transport", "cellular"},
                     {"cc", "ru"},
                     {"region", " RU-MOW "},
                     {"city", "Moscow"},
                     {"operator", "25001"}},
                Json{{"transport", "cellular"},
                     {"cc", "RU"},
                     {"region", "RU-MOW"},
                     {"city", "Moscow"},
                     {"operator", "25001"}}},
           Case{"a three-letter country is dropped, the city kept",
                Json{{"transport", "wifi"}, {"cc", "RUS"}, {"city", "Moscow"}},
                Json{{"transport", "wifi"}, {"city", "Moscow"}}},
           Case{"a city without region or country text", Json{{"transport", "wifi"}, {"city", "Moscow"}}, std::nullopt},
           Case{"a region of 120 characters: its first 96", Json{{"transport", "wifi"}, {"region", long120}},
                Json{{"transport", "wifi"}, {"region", long96}}},
           Case{"a region of spaces", Json{{"transport", "wifi"}, {"cc", "DE"}, {"region", "   "}},
                Json{{"transport", "wifi"}, {"cc", "DE"}}},
           Case{"an operator on ethernet is dropped",
                Json{{"transport", "ethernet"}, {"cc", "DE"}, {"operator", "26201"}},
                Json{{"transport", "ethernet"}, {"cc", "DE"}}},
           Case{"an operator of seven digits", Json{{"transport", "cellular"}, {"cc", "DE"}, {"operator", "2620112"}},
                Json{{"transport", "cellular"}, {"cc", "DE"}}},
           Case{"an unknown transport is other", Json{{"transport", "satellite"}, {"cc", "DE"}},
                Json{{"transport", "other"}, {"cc", "DE"}}},
           Case{"a transport alone is nothing", Json{{"transport", "wifi"}}, std::nullopt},
           Case{"values that are no text", Json{{"transport", 1}, {"cc", 7}, {"region", true}, {"city", nullptr}},
                std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> got = GeoReport::geoBody(c.raw);
    // Comparing dumps makes a failure print both bodies in full, with "none" for no body.
    EXPECT_EQ(got ? got->dump() : "none", c.want ? c.want->dump() : "none");
  }
  // A cut never leaves half of a surrogate pair.
  const QString emoji = QString(95, QLatin1Char('r')) + QString::fromUtf8("\xF0\x9F\x98\x80");
  // The emoji takes two UTF-16 units, so the text has 95 + 2 = 97. A cut at 96 would fall inside
  // the pair, and so the whole emoji goes and 95 letters stay.
  const std::optional<Json> cut =
      GeoReport::geoBody(Json{{"transport", "wifi"}, {"cc", "DE"}, {"region", emoji.toStdString()}});
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["region"].get<std::string>(), std::string(95, 'r'));
}

TEST_F(GeoReportTest, UnavailableAtConsentStoresNothing) {
  source_->permission = QStringLiteral("unavailable");
  // The platform's state is looked at before the dialog. When there is no position service,
  // askOnce ends without the asked mark, which is what lets the second call below still ask.
  runToEnd(report_->askOnce(&screen_));
  EXPECT_FALSE(store_->get(GeoReport::kAskedKey));
  EXPECT_EQ(dialogs, 0);
  source_->permission = QStringLiteral("unknown");
  runToEnd(report_->askOnce(&screen_));
  EXPECT_EQ(dialogs, 1) << "asked at the next start";
}

TEST_F(GeoReportTest, NotNowOrADismissalIsNeverAskedAgainAndNoPositionIsRead) {
  for (const std::optional<bool> declined : {std::optional<bool>(false), std::optional<bool>()}) {
    // Each round starts as a new user. In the first round there is no mark yet, and remove must
    // report success for that as well.
    ASSERT_TRUE(store_->remove(GeoReport::kAskedKey));
    ASSERT_FALSE(store_->get(GeoReport::kAskedKey));
    dialogs = 0;
    answer = declined;
    runToEnd(report_->askOnce(&screen_));
    // The second call must find the mark that the first one left, although the answer was no or
    // none at all.
    runToEnd(report_->askOnce(&screen_));
    EXPECT_EQ(dialogs, 1) << (declined ? "not now" : "dismissed");
    EXPECT_FALSE(store_->get(GeoReport::kAgreedKey));
    EXPECT_EQ(source_->requests, 0);
    reportFor(7);
    EXPECT_TRUE(service_->posts.empty());
  }
  // One read in each round: the report still calls its source but passes on that there is no
  // agreement, and the source then answers without a position.
  EXPECT_EQ(source_->reads, (std::vector<bool>{false, false})) << "asked without agreement: the platform is not";
}

TEST_F(GeoReportTest, AllowStoresTheAgreementBeforeThePlatformPromptThenReports) {
  // The fixture's defaults lead to consent here: the permission is still unknown and the dialog
  // answers true.
  runToEnd(report_->askOnce(&screen_));
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(source_->requests, 1);
  EXPECT_TRUE(source_->agreedAtRequest);
  reportFor(7);
  ASSERT_EQ(service_->posts.size(), 1u);
  EXPECT_EQ(service_->posts[0].path, "/app/geo");
  EXPECT_EQ(service_->posts[0].authorization, "Bearer token-7");
  // The position itself is not in the body, only the codes the map has for it. There is no
  // operator either, as the link is wifi.
  EXPECT_EQ(service_->posts[0].body.dump(),
            Json({{"transport", "wifi"}, {"cc", "RU"}, {"region", "RU-MOW"}, {"city", "Moscow"}}).dump());
  // The mark is the UTC day and the account, joined by a colon; a later report compares both.
  EXPECT_EQ(store_->getString(GeoReport::kSentKey), std::optional<std::string>("2025-12-06:7"));
}

TEST_F(GeoReportTest, OneReportADayPerAccount) {
  agree();
  reportFor(7);
  reportFor(7);
  EXPECT_EQ(service_->posts.size(), 1u) << "twice a day: one post";
  // The clock moves on by 65,600,000 ms, or 18:13:20, from 05:46:40 to exactly midnight, so the
  // first moment of the new day already counts.
  clock_.setWallClock(1'765'065'600'000);  // 2025-12-07 00:00 UTC
  reportFor(7);
  EXPECT_EQ(service_->posts.size(), 2u) << "after UTC midnight: again";
  reportFor(8);
  EXPECT_EQ(store_->getString(GeoReport::kSentKey), std::optional<std::string>("2025-12-07:8"));
  reportFor(7);
  // The store holds a single mark. Once account 8 has reported, the mark of account 7 is gone, so
  // it sends again on the same day: posts 1 and 2 from 7, 3 from 8, 4 from 7.
  EXPECT_EQ(service_->posts.size(), 4u) << "another account replaced the mark";
}

TEST_F(GeoReportTest, AFailedPostLeavesNoMark) {
  agree();
  // Only a 204 counts as delivered; even a 200 leaves the day open. The posts are therefore three:
  // two without a mark and the one that sets it.
  for (const long status : {500L, 200L}) {
    service_->status = status;
    reportFor(7);
    EXPECT_FALSE(store_->get(GeoReport::kSentKey)) << status;
  }
  service_->status = 204;
  reportFor(7);
  EXPECT_EQ(service_->posts.size(), 3u);
  EXPECT_TRUE(store_->get(GeoReport::kSentKey));
}

TEST_F(GeoReportTest, NothingIsSentForAPlaceTheMapDoesNotKnowOrNoFix) {
  // The agreement is in place, so it is the missing place alone that stops the report. First there
  // is a fix with no codes in the map, then no fix at all.
  agree();
  source_->fix = GeoFix{kSea[0], kSea[1], std::nullopt, std::nullopt};
  reportFor(7);
  source_->fix.reset();
  reportFor(7);
  EXPECT_TRUE(service_->posts.empty());
  EXPECT_FALSE(store_->get(GeoReport::kSentKey));
}

TEST_F(GeoReportTest, ASecondReportWhileOneWaitsReturnsAtOnce) {
  agree();
  // Closed before the first report starts, so that report stops inside its read and stays busy.
  source_->hold.close();
  auto first = testing::captured(report_->reportDaily(session(7)));
  settle();
  EXPECT_TRUE(report_->busy());
  // Must end while the hold is still closed; a second report that queued behind the first would
  // never finish here.
  EXPECT_TRUE(runToEnd(report_->reportDaily(session(7))).value);
  EXPECT_EQ(source_->reads.size(), 1u);
  source_->hold.open();
  EXPECT_TRUE(QCoro::waitFor(std::move(first)).value);
  // The busy state has to clear at the end, or no later report could run.
  EXPECT_FALSE(report_->busy());
  EXPECT_EQ(service_->posts.size(), 1u);
}

// The app ends while a report waits for the link: the report goes, and
// the wait's end touches nothing of it and sends nothing.
TEST_F(GeoReportTest, AReportThatEndsAfterItsOwnerHasGoneSendsNothing) {
  agree();
  testing::Hold link;
  link.close();
  bool waiting = false;
  // This report is made apart from the fixture's so that the test can destroy it midway. It has no
  // askRationale, as reportDaily does not ask.
  auto held = std::make_unique<GeoReport>(
      GeoReportParts{.client = &client_,
                     .source = std::make_unique<ScriptedSource>(),
                     .loadMap = []() -> QCoro::Task<RegionMap> { return RegionMap::load(); },
                     .preferences = [this] { return store_; },
                     .linkTransport = [&link, &waiting]() -> QCoro::Task<QString> {
                       // Set just before the wait, so the test knows the report has come as far as
                       // the link before it destroys the owner.
                       waiting = true;
                       co_await link.pass();
                       co_return QStringLiteral("wifi");
                     }});
  auto reporting = testing::captured(held->reportDaily(session(7)));
  ASSERT_TRUE(testing::runUntil([&] { return waiting; }, 5000));
  // The order is the point of the test: the owner goes first, and only then may the wait end.
  held.reset();
  link.open();
  EXPECT_TRUE(QCoro::waitFor(std::move(reporting)).value);
  EXPECT_TRUE(service_->posts.empty());
  EXPECT_FALSE(store_->get(GeoReport::kSentKey).has_value());
}

// Every part is empty, so both calls must return before they use the client, the preferences or
// the dialog.
TEST(GeoReportWithoutSource, AsksNothingAndSendsNothing) {
  GeoReport report(GeoReportParts{});
  QObject screen;
  EXPECT_TRUE(runToEnd(report.askOnce(&screen)).value);
  EXPECT_TRUE(runToEnd(report.reportDaily(session(7))).value);
}

// The consent dialog over a window, its answers and its texts.
TEST(GeoRationaleView, AnswersAndEachLanguage) {
  testing::InlineView view("Rectangle { color: Theme.background }\n", QVariantMap{}, 480, 600);
  ASSERT_TRUE(view.root()) << view.error();
  testing::WindowDriver driver;
  driver.drive(&view.window());
  struct Case {
    const char* press;
    std::optional<bool> want;
  };
  // The row without a button is the tap outside the dialog, which gives no answer; that differs
  // from false, the answer of "Not now".
  for (const Case& c : {Case{"geoAllow", true}, Case{"geoNotNow", false}, Case{nullptr, std::nullopt}}) {
    setCurrentLang(AppLang::en);
    // The question is started but not awaited, so the dialog stays open while the test presses,
    // changes the language or taps.
    auto asking = testing::captured(askGeoRationale(view.root()));
    ASSERT_TRUE(testing::runUntil([&] { return driver.shows("geoAllow"); }, 2000));
    settle(20);
    if (c.press == nullptr) {
      QSet<QByteArray> pictures;
      for (AppLang lang : kAppLangs) {
        setCurrentLang(lang);
        settle(20);
        const QImage image = driver.shoot("geo-consent-" + langCode(lang));
        // The array copies the pixels, as the image lives for one turn only. Three different
        // entries in the set mean that each language changed the open dialog.
        pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
      }
      EXPECT_EQ(pictures.size(), 3);
      QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));  // a tap outside
    } else {
      driver.click(c.press);
    }
    const auto outcome = QCoro::waitFor(std::move(asking));
    ASSERT_TRUE(outcome.value);
    // There are two levels of optional: the outer one tells that the task gave a result, the inner
    // one is the answer, which may be empty.
    EXPECT_EQ(*outcome.value, c.want) << (c.press ? c.press : "outside");
  }
  setCurrentLang(AppLang::ru);
}

}  // namespace
}  // namespace kalo::app
