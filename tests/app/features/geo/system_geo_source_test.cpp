// The desktop's location source: over a scripted position source in
// virtual time (the age of the last position, the fix's limits), and over
// Qt Positioning's NMEA plug-in reading sentences from a loopback socket.
#include "app/features/geo/system_geo_source.h"

#include "app/core/shell/shell_plugins.h"
#include "app/core/test_environment.h"
#include "app/core/time/app_clock.h"
#include "tests/app/features/geo/nmea_feed.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QDateTime>
#include <QGeoPositionInfoSource>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::settle;

// Milliseconds since the epoch. The virtual clock starts here, and the ages of positions are
// counted back from it.
constexpr std::int64_t kNow = 1'765'000'000'000;

// Both parts matter: Qt counts a position as valid only with a valid coordinate and a valid
// timestamp.
QGeoPositionInfo positionAt(double lat, double lon, std::int64_t atMs) {
  return QGeoPositionInfo(QGeoCoordinate(lat, lon), QDateTime::fromMSecsSinceEpoch(atMs, Qt::UTC));
}

// What the scripted source does, shared with the test.
struct Script {
  // Counts calls to the factory, including those that return no source.
  int made = 0;
  // Invalid until a test sets it, which stands for a platform with no last position.
  QGeoPositionInfo last;
  // With neither this nor `fails` set, a request is never answered.
  std::optional<QGeoPositionInfo> answer;
  std::optional<QGeoPositionInfoSource::Error> fails;
  std::optional<int> requestedTimeout;
  QGeoPositionInfoSource::PositioningMethods methods{};
};

// Records into the test's Script and not into itself, so a test can still read the request after
// this object is gone.
class ScriptedPositions final : public QGeoPositionInfoSource {
 public:
  explicit ScriptedPositions(Script& script) : QGeoPositionInfoSource(nullptr), script_(script) {}
  QGeoPositionInfo lastKnownPosition(bool) const override { return script_.last; }
  // The base class limits the preferred methods to the supported ones. Supporting all of them
  // keeps the caller's choice intact for requestUpdate to record.
  PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
  int minimumUpdateInterval() const override { return 0; }
  Error error() const override { return NoError; }
  void startUpdates() override {}
  void stopUpdates() override {}
  void requestUpdate(int timeout) override {
    script_.requestedTimeout = timeout;
    script_.methods = preferredPositioningMethods();
    // Answers from the event loop, after requestUpdate has returned. With `this` as the context,
    // the answer is dropped if the source is deleted first.
    QTimer::singleShot(0, this, [this] {
      if (script_.fails) emit errorOccurred(*script_.fails);
      if (script_.answer) emit positionUpdated(*script_.answer);
    });
  }

 private:
  Script& script_;
};

class SystemGeoSourceTest : public ::testing::Test {
 protected:
  SystemGeoSourceTest()
      : source_(PositionSources([this]() -> QGeoPositionInfoSource* {
          // Counted before the check of present_, so a count of 0 proves that the platform was not
          // even asked.
          ++script_.made;
          return present_ ? new ScriptedPositions(script_) : nullptr;
        })) {
    AppClock::install(&clock_);
  }
  // Runs before the members are destroyed, so the installed pointer never outlives clock_.
  ~SystemGeoSourceTest() override { AppClock::install(nullptr); }

  VirtualClock clock_{kNow};
  Script script_;
  bool present_ = true;
  // Declared last and so destroyed first, while the script_ and present_ its factory uses still
  // exist.
  SystemGeoSource source_;
};

TEST_F(SystemGeoSourceTest, WithoutAgreementThePlatformIsNotAsked) {
  const auto read = testing::runToEnd(source_.read(false));
  ASSERT_TRUE(read.value);
  // Two layers: the outer value says the read ended without an error, the inner one is empty
  // because there is no position.
  EXPECT_FALSE(*read.value);
  EXPECT_EQ(script_.made, 0);
  present_ = false;
  EXPECT_FALSE(*testing::runToEnd(source_.read(true)).value) << "no location service";
  EXPECT_EQ(testing::runToEnd(source_.state(false)).value, QStringLiteral("unknown"));
}

TEST_F(SystemGeoSourceTest, ALastPositionUnderSixHoursOldIsUsedAsItIs) {
  script_.last = positionAt(55.75, 37.62, kNow - std::chrono::milliseconds(5h).count());
  const auto read = testing::runToEnd(source_.read(true));
  ASSERT_TRUE(read.value && *read.value);
  EXPECT_DOUBLE_EQ(*(*read.value)->lat, 55.75);
  // An empty timeout means requestUpdate was never called.
  EXPECT_FALSE(script_.requestedTimeout) << "no new fix asked for";
}

TEST_F(SystemGeoSourceTest, ASixHourOldPositionAsksForALowAccuracyFix) {
  // Exactly six hours is already too old. The two latitudes differ, so the result shows which
  // position was used.
  script_.last = positionAt(55.75, 37.62, kNow - std::chrono::milliseconds(6h).count());
  script_.answer = positionAt(52.52, 13.40, kNow);
  const auto read = testing::runToEnd(source_.read(true));
  ASSERT_TRUE(read.value && *read.value);
  EXPECT_DOUBLE_EQ(*(*read.value)->lat, 52.52);
  // Milliseconds given to the platform, shorter than the 25 s after which the read itself gives
  // up.
  EXPECT_EQ(script_.requestedTimeout, 20'000);
  EXPECT_EQ(script_.methods, QGeoPositionInfoSource::NonSatellitePositioningMethods);
  EXPECT_FALSE((*read.value)->networkOperator);
  EXPECT_FALSE((*read.value)->transport);
}

TEST_F(SystemGeoSourceTest, NoFixBy25SecondsOrAPlatformErrorFailsAndARefusalIsNone) {
  auto reading = testing::captured(source_.read(true));
  // Lets the read get to its wait before the clock moves; time advanced earlier would not count
  // towards its limit.
  settle();
  clock_.advance(24s);
  settle();
  EXPECT_FALSE(reading.isReady());
  clock_.advance(1s);
  // The total is now 25 s. The future is moved from here and can't be used again.
  const auto late = QCoro::waitFor(std::move(reading));
  EXPECT_TRUE(late.error) << "none by 25 s";
  script_.fails = QGeoPositionInfoSource::ClosedError;
  EXPECT_TRUE(testing::runToEnd(source_.read(true)).error);
  // Unlike ClosedError above, a refused permission gives a value with no position in it.
  script_.fails = QGeoPositionInfoSource::AccessError;
  const auto refused = testing::runToEnd(source_.read(true));
  ASSERT_TRUE(refused.value) << "a refusal ends the read quietly";
  EXPECT_FALSE(*refused.value);
}

TEST(SystemGeoSourceOverNmea, ReadsAFixFromTheSocketPlugIn) {
  if (!QGeoPositionInfoSource::availableSources().contains(QStringLiteral("nmea"))) {
    GTEST_SKIP() << "Qt Positioning's NMEA plug-in is not installed (libqt6positioning6-plugins)";
  }
  // Declared before the source, so the server is still there when the source goes away.
  testing::NmeaFeed feed(55.7558, 37.6173);
  ASSERT_TRUE(feed.listening());
  SystemGeoSource source(SystemGeoSource::plugin(QStringLiteral("nmea"), feed.parameters()));
  const auto read = testing::runToEnd(source.read(true));
  ASSERT_TRUE(read.value) << "the read failed";
  ASSERT_TRUE(*read.value);
  // The feed writes minutes to four decimals, a step of under 0.000002 degree, so the tolerance
  // easily covers the rounding.
  EXPECT_NEAR(*(*read.value)->lat, 55.7558, 1e-4);
  EXPECT_NEAR(*(*read.value)->lon, 37.6173, 1e-4);
  EXPECT_EQ(feed.connections, 1);
}

// The running app's source: the host's geolocation plug-in made from the
// setting, the platform's source over it outside the test environment and
// none inside it.
TEST(SystemGeoSourceOverNmea, ThePlatformsSourceReadsThePlugInTheSettingNames) {
  if (!QGeoPositionInfoSource::availableSources().contains(QStringLiteral("nmea"))) {
    GTEST_SKIP() << "Qt Positioning's NMEA plug-in is not installed (libqt6positioning6-plugins)";
  }
  testing::NmeaFeed feed(-33.8688, 151.2093);  // Sydney: south and east
  ASSERT_TRUE(feed.listening());
  qputenv("KALO_GEO_PLUGIN", "nmea");
  // The spaces around the name and the "=", and the last entry without a "=", must not keep the
  // real parameter from being read.
  qputenv("KALO_GEO_PARAMETERS", " nmea.source = " + feed.parameters().value("nmea.source").toByteArray() + ";stray");
  ShellRegistry::instance().positions = SystemGeoSource::fromSetting();
  // Unset before any read, so the source has to work from the values fromSetting took.
  qunsetenv("KALO_GEO_PLUGIN");
  qunsetenv("KALO_GEO_PARAMETERS");
  overrideTestEnvironment(false);
  // Made while the override says this is not a test environment; it must go on working after the
  // override changes.
  const std::unique_ptr<GeoSource> source = GeoSource::platform();
  overrideTestEnvironment(true);
  EXPECT_FALSE(GeoSource::platform()) << "none in the test environment";
  // Drops the override before the assertion below can leave the test early.
  overrideTestEnvironment(std::nullopt);
  ASSERT_TRUE(source);
  const auto read = testing::runToEnd(source->read(true));
  // The registry is shared by the whole process, so it is cleared before an assertion on the read
  // can return.
  ShellRegistry::instance().positions = {};
  ASSERT_TRUE(read.value && *read.value) << "the read failed";
  EXPECT_NEAR(*(*read.value)->lat, -33.8688, 1e-4);
  EXPECT_NEAR(*(*read.value)->lon, 151.2093, 1e-4);
  EXPECT_EQ(feed.connections, 1);
}

}  // namespace
}  // namespace kalo::app
