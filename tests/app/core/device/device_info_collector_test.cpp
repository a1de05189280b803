/*
 * Checks how a description of the device is gathered and turned into JSON. Collecting joins
 * platform facts with an install id that lives in the preferences, so separate collectors over the
 * same folder must agree on it. The payload keeps its full texts; length limits apply when toJson
 * runs, counted in code points so that a surrogate pair stays whole.
 */
#include "app/core/device/device_info_collector.h"

#include "app/core/app_info.h"
#include "app/core/storage/preferences.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::app {
namespace {

const QString kSmile = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units

// QString::size would count kSmile as two, because it counts UTF-16 units.
qsizetype codePoints(const QString& text) { return text.toUcs4().size(); }

TEST(Clip, CountsCodePointsAndNeverSplitsAPair) {
  struct Case {
    QString text;
    qsizetype limit;
    QString clipped;
  };
  // "ab" with kSmile is four UTF-16 units but three code points, so a limit of 3 leaves it whole.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + kSmile, 3, "ab" + kSmile},
      {"ab" + kSmile + "c", 3, "ab" + kSmile},
      {"abc" + kSmile, 3, "abc"},
      {kSmile + kSmile + kSmile + kSmile, 2, kSmile + kSmile},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " / " + std::to_string(c.limit));
    EXPECT_EQ(clipText(c.text, c.limit), c.clipped);
  }
}

class DeviceInfoTest : public ::testing::Test {
 protected:
  // Each call builds a new collector that opens the preferences again, so an id shared by two of
  // them must have been stored. The device is copied into the callback because the parameter ends
  // with this call.
  DeviceInfoCollector collector(platform::DeviceInfo device = {"DESKTOP-1", "Windows 10 Pro", 19045}) {
    return DeviceInfoCollector([this] { return Preferences::open(data_.path()); }, [device] { return device; });
  }
  QTemporaryDir data_;
};

TEST_F(DeviceInfoTest, TheInstallIdIsMadeOnceAndKept) {
  const QString first = collector().collect().installId;
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4, the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .match(first)
                  .hasMatch())
      << first.toStdString();
  EXPECT_EQ(Preferences::open(data_.path())->getString(kInstallIdKey), first.toStdString());
  EXPECT_EQ(collector().collect().installId, first);

  EXPECT_EQ(collector({"other", "", 0}).collect().installId, first);
}

TEST_F(DeviceInfoTest, AStoredIdIsUsedAsItIsAndADamagedOneIsReplaced) {
  auto store = Preferences::open(data_.path());
  ASSERT_TRUE(store->set(kInstallIdKey, "0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(collector().collect().installId, "0f8fad5b-d9cb-469f-a165-70867728950e");

  // A number where text is expected counts as damage, and the new id must overwrite it.
  ASSERT_TRUE(store->set(kInstallIdKey, 12));
  const QString fresh = collector().collect().installId;
  EXPECT_EQ(fresh.size(), 36);
  EXPECT_EQ(store->getString(kInstallIdKey), fresh.toStdString());
}

TEST_F(DeviceInfoTest, CollectFailsWhenTheStoreCannotBeOpened) {
  DeviceInfoCollector unopened([] { return std::shared_ptr<Preferences>(); },
                               [] {
                                 return platform::DeviceInfo{"pc", "", 0};
                               });
  // Without preferences an id could not be kept, so collect has to throw instead of returning one
  // that would not last.
  EXPECT_THROW(unopened.collect(), DeviceInfoError);
}

TEST_F(DeviceInfoTest, FieldsComeFromThePlatformAndTheApp) {
  struct Case {
    platform::DeviceInfo device;
    const char* osVersion;
  };
  // Build 22000 is where the name changes: from there on each 10 in it becomes 11, so "Windows 10
  // Pro 10" turns into "Windows 11 Pro 11". Build 0 leaves the 10 in the Debian name alone.
  const Case cases[] = {
      {{"DESKTOP-1", "Windows 10 Pro", 19045}, "Windows Windows 10 Pro"},
      {{"DESKTOP-1", "Windows 10 Pro", 21999}, "Windows Windows 10 Pro"},
      {{"DESKTOP-1", "Windows 10 Pro", 22000}, "Windows Windows 11 Pro"},
      {{"DESKTOP-1", "Windows 10 Pro 10", 26100}, "Windows Windows 11 Pro 11"},
      {{"DESKTOP-1", "Debian GNU/Linux 10 (buster)", 0}, "Windows Debian GNU/Linux 10 (buster)"},
      {{"DESKTOP-1", "", 0}, "Windows "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osVersion);
    const DeviceInfoPayload payload = collector(c.device).collect();
    EXPECT_EQ(payload.platform, "windows");
    EXPECT_EQ(payload.osVersion, c.osVersion);
    EXPECT_EQ(payload.deviceModel, "DESKTOP-1");
    EXPECT_EQ(payload.name, "DESKTOP-1 (Windows)");
    EXPECT_EQ(payload.appVersion, AppInfo::productVersion());  // one "+" in this build's version
  }
  EXPECT_EQ(collector({"", "", 0}).collect().name, " (Windows)");
}

TEST_F(DeviceInfoTest, JsonKeepsItsKeyOrderAndClipsOnlyTheLimitedFields) {
  DeviceInfoPayload payload;
  payload.platform = QString(40, QLatin1Char('p'));
  payload.osVersion = "Windows " + QString(40, QLatin1Char('o'));
  payload.deviceModel = QString(70, QLatin1Char('d'));
  payload.appVersion = "1.20.300-beta.12+4567";
  payload.installId = QString(40, QLatin1Char('i'));
  payload.name = QString(70, QLatin1Char('n'));
  const nlohmann::ordered_json json = payload.toJson();

  // An ordered_json keeps the order of insertion; a plain json would sort the keys and put
  // app_version first.
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"platform", "os_version", "device_model", "app_version", "install_id", "name"}));
  EXPECT_EQ(json["platform"], std::string(40, 'p'));
  // The limit of 32 covers the prefix too: the 8 characters of "Windows " leave room for 24.
  EXPECT_EQ(json["os_version"], "Windows " + std::string(24, 'o'));
  EXPECT_EQ(json["device_model"], std::string(64, 'd'));
  EXPECT_EQ(json["app_version"], "1.20.300-beta.12");
  EXPECT_EQ(json["install_id"], std::string(40, 'i'));
  EXPECT_EQ(json["name"], std::string(64, 'n'));
  EXPECT_EQ(payload.deviceModel.size(), 70);  // the record keeps the full texts
}

TEST_F(DeviceInfoTest, TheNameSuffixIsCutInPartOrLostWhole) {
  struct Case {
    int computer;  // code points of the computer name
    const char* suffix;
  };
  // The suffix has 10 characters and the joined name may have 64: after 54 it fits exactly, after
  // 55 it loses the closing bracket, and after 63 just its space remains.
  const Case cases[] = {{54, " (Windows)"}, {55, " (Windows"}, {63, " "}, {64, ""}, {70, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    // Each code point of the name is a surrogate pair: the cut counts them once.
    QString computer;
    for (int i = 0; i < c.computer; ++i) computer += kSmile;
    const nlohmann::ordered_json json = collector({computer.toStdString(), "", 0}).collect().toJson();
    const QString name = QString::fromStdString(json["name"].get<std::string>());
    // left counts UTF-16 units, two for each kSmile, so a computer name of 70 is cut to 128 units
    // here.
    EXPECT_EQ(name, computer.left(2 * std::min(c.computer, 64)) + c.suffix);
    EXPECT_EQ(codePoints(QString::fromStdString(json["device_model"].get<std::string>())), std::min(c.computer, 64));
  }
}

}  // namespace
}  // namespace kalo::app
