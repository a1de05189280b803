/*
 * Checks how the app picks, applies and stores its language, and how country names, codes and
 * flags are looked up. Language tests share a process-wide current language and a preferences file
 * in a temporary folder; a choice takes effect in memory at once and reaches the file on a later
 * turn of the event loop. Loading goes the other way: a stored code that is recognised wins,
 * otherwise the system locale decides.
 */
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/country_names.h"
#include "app/core/storage/preferences.h"

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

class LanguageTest : public ::testing::Test {
 protected:
  // Set before and after the test, since the current language outlives the fixture and other tests
  // in the process would inherit it.
  void SetUp() override { setCurrentLang(AppLang::ru); }
  void TearDown() override { setCurrentLang(AppLang::ru); }
  // Returns a function that opens the store on demand. It captures the fixture, so it may not be
  // kept beyond the test.
  std::function<std::shared_ptr<Preferences>()> store() {
    return [this] { return Preferences::open(dir_.path()); };
  }
  QTemporaryDir dir_;
};

TEST_F(LanguageTest, TextsFollowTheCurrentLanguageRussianUntilLoaded) {
  EXPECT_EQ(tr("да", "yes", "是"), "да");
  setCurrentLang(AppLang::en);
  EXPECT_EQ(tr("да", "yes", "是"), "yes");
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(tr("да", "yes", "是"), "是");
}

TEST_F(LanguageTest, LoadTakesAStoredCodeElseTheSystemLocale) {
  struct Case {
    std::optional<std::string> stored;
    QString systemLocale;
    AppLang expected;
  };
  // Locales other than Russian and Chinese give English, so uk_UA and de_DE both do. An unknown
  // stored code such as "de" is ignored and ru_RU decides; "RU" is ignored too because codes are
  // case-sensitive, so zh_CN wins.
  for (const Case& c : std::vector<Case>{{std::nullopt, "ru_KZ", AppLang::ru},
                                         {std::nullopt, "zh_Hant_TW", AppLang::zh},
                                         {std::nullopt, "uk_UA", AppLang::en},
                                         {std::nullopt, "de_DE", AppLang::en},
                                         {"zh", "ru_RU", AppLang::zh},
                                         {"en", "ru_RU", AppLang::en},
                                         {"de", "ru_RU", AppLang::ru},
                                         {"RU", "zh_CN", AppLang::zh}}) {
    // Clears what the previous case stored, so cases without a code really start with none.
    QFile::remove(dir_.filePath("preferences.json"));
    if (c.stored) {
      ASSERT_TRUE(Preferences::open(dir_.path())->set(kLangOverrideKey, *c.stored));
    }
    setCurrentLang(AppLang::ru);
    const AppLang got = QCoro::waitFor(loadAppLang(store(), [&] { return QLocale(c.systemLocale); }));
    EXPECT_EQ(got, c.expected) << c.stored.value_or("-") << " " << c.systemLocale.toStdString();
    // Loading both returns the language and makes it current; the two must agree.
    EXPECT_EQ(currentLang(), c.expected);
  }
}

TEST_F(LanguageTest, AnUnreadableStoreLeavesTheChoiceToTheSystem) {
  QFile file(dir_.filePath("preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  file.close();
  // The system locale is zh_CN rather than ru_RU so the answer differs from the Russian set up
  // beforehand.
  EXPECT_EQ(QCoro::waitFor(loadAppLang(store(), [] { return QLocale("zh_CN"); })), AppLang::zh);
}

TEST_F(LanguageTest, ChoosingAppliesAtOnceAndStoresAfterwards) {
  AppLangNotifier notifier(store());
  int changes = 0;
  QObject::connect(&notifier, &Notifier::changed, [&] { ++changes; });
  notifier.choose(AppLang::zh);
  EXPECT_EQ(currentLang(), AppLang::zh);
  EXPECT_EQ(notifier.state(), AppLang::zh);
  // Listeners hear of the change within choose(), before anything is written.
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Preferences::open(dir_.path())->getString(kLangOverrideKey));  // not yet
  QCoreApplication::processEvents();
  EXPECT_EQ(Preferences::open(dir_.path())->getString(kLangOverrideKey), "zh");

  notifier.choose(AppLang::en);
  notifier.choose(AppLang::ru);  // the second wins, in memory and on disk
  // Both choices are still pending here; whatever order they are written in, the file must end
  // with the later one.
  QCoreApplication::processEvents();
  EXPECT_EQ(currentLang(), AppLang::ru);
  EXPECT_EQ(Preferences::open(dir_.path())->getString(kLangOverrideKey), "ru");
}

TEST(AppLangValues, CarryTheirCodesLabelsAndLocales) {
  EXPECT_EQ(langByCode(QString("zh")), AppLang::zh);
  EXPECT_EQ(langByCode(QString("Zh")), std::nullopt);
  EXPECT_EQ(langByCode(std::nullopt), std::nullopt);
  EXPECT_EQ(langLabel(AppLang::ru), "Русский");
  EXPECT_EQ(langFlagAsset(AppLang::en), "assets/images/flags/gb.png");
  EXPECT_EQ(langLocale(AppLang::zh).script(), QLocale::SimplifiedHanScript);
}

TEST_F(LanguageTest, CountryNamesFollowTheLanguageAndLookUpExactly) {
  EXPECT_EQ(countryNameFor("RU"), "Россия");
  setCurrentLang(AppLang::en);
  EXPECT_EQ(countryNameFor("RU"), "Russia");
  EXPECT_EQ(countryNameFor("BA"), "Bosnia and Herzegovina");
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(countryNameFor("RU"), "俄罗斯");
  // Lookup neither changes case nor trims, so callers with raw input need normalizeCountryCode
  // first.
  EXPECT_EQ(countryNameFor("ru"), std::nullopt);
  EXPECT_EQ(countryNameFor(" RU"), std::nullopt);
  // FJ is a valid code with a flag, as the test below shows, but has no name here; callers must
  // handle a missing name.
  EXPECT_EQ(countryNameFor("FJ"), std::nullopt);

  // The current language is Chinese at this point, yet the reverse lookup still works on Russian
  // names.
  EXPECT_EQ(countryCodeForRussianName(QString("Россия")), "RU");
  EXPECT_EQ(countryCodeForRussianName(QString("Саудовская Аравия")), "SA");
  EXPECT_EQ(countryCodeForRussianName(QString("россия")), std::nullopt);
  EXPECT_EQ(countryCodeForRussianName(QString("Russia")), std::nullopt);
  EXPECT_EQ(countryCodeForRussianName(std::nullopt), std::nullopt);
}

TEST(CountryCodes, NormaliseAndMakeFlags) {
  struct Case {
    QVariant value;
    std::optional<QString> code;
  };
  // " gb " is trimmed and upper-cased to GB. Two letters are not enough: EU and UN are refused, as
  // are values that are not text, such as the number 42.
  for (const Case& c : std::vector<Case>{{QString(" gb "), "GB"},
                                         {QString("fj"), "FJ"},
                                         {QString("EU"), std::nullopt},
                                         {QString("un"), std::nullopt},
                                         {QString("A1"), std::nullopt},
                                         {QString("GBR"), std::nullopt},
                                         {QString(""), std::nullopt},
                                         {QVariant(42), std::nullopt},
                                         {QVariant(), std::nullopt}}) {
    EXPECT_EQ(normalizeCountryCode(c.value), c.code) << c.value.toString().toStdString();
  }
  // A flag is two regional indicator symbols, counted from 0x1F1E6 for A: G is 6 further, 0x1F1EC,
  // and B is 1 further, 0x1F1E7.
  const char32_t gb[] = {0x1F1EC, 0x1F1E7};
  EXPECT_EQ(countryFlagFor(QString("gb")), QString::fromUcs4(gb, 2));
  // Two well-formed letters that are no accepted country code give no flag, instead of a pair of
  // symbols that draws as none.
  EXPECT_EQ(countryFlagFor(QString("ZZ")), std::nullopt);
  EXPECT_TRUE(countryFlagFor(QString("FJ")).has_value());
}

}  // namespace
}  // namespace kalo::app
