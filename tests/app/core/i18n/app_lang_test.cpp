/*
 * Exercises how the app picks, switches and stores its language. Loading goes through a store
 * factory and a locale callback, and both the returned language and the current one are checked.
 * Choosing goes through a notifier that changes the language in memory first and writes the
 * preference from the event loop. The preference file lives in the fixture's temporary directory,
 * so each check on disk opens the store there again.
 */
#include "app/core/i18n/app_lang.h"

#include "app/core/storage/preferences.h"
#include "tests/app/core/i18n/language_test.h"

#include <QCoroTask>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::LanguageTest;

TEST_F(LanguageTest, LoadTakesAStoredCodeElseTheSystemLocale) {
  struct Case {
    std::optional<std::string> stored;
    QString systemLocale;
    AppLang expected;
  };
  // A stored code counts only if it matches exactly. With "RU" stored and zh_CN as system locale
  // the result is zh, because "RU" is not "ru" and the locale decides. Locales other than Russian
  // and Chinese give English, uk_UA included.
  for (const Case& c : std::vector<Case>{{std::nullopt, "ru_KZ", AppLang::ru},
                                         {std::nullopt, "zh_Hant_TW", AppLang::zh},
                                         {std::nullopt, "uk_UA", AppLang::en},
                                         {std::nullopt, "de_DE", AppLang::en},
                                         {"zh", "ru_RU", AppLang::zh},
                                         {"en", "ru_RU", AppLang::en},
                                         {"de", "ru_RU", AppLang::ru},
                                         {"RU", "zh_CN", AppLang::zh}}) {
    // Each row starts without a file, so a row with no stored code cannot pick up one from an
    // earlier row.
    QFile::remove(dir_.filePath("preferences.json"));
    if (c.stored) {
      ASSERT_TRUE(Preferences::open(dir_.path())->set(kLangOverrideKey, *c.stored));
    }
    // Starting from Russian, the rows that expect English or Chinese show that loading itself sets
    // the current language.
    setCurrentLang(AppLang::ru);
    const AppLang got = QCoro::waitFor(loadAppLang(store(), [&] { return QLocale(c.systemLocale); }));
    EXPECT_EQ(got, c.expected) << c.stored.value_or("-") << " " << c.systemLocale.toStdString();
    EXPECT_EQ(currentLang(), c.expected);
  }
}

TEST_F(LanguageTest, AnUnreadableStoreLeavesTheChoiceToTheSystem) {
  QFile file(dir_.filePath("preferences.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("{not json");
  file.close();
  EXPECT_EQ(QCoro::waitFor(loadAppLang(store(), [] { return QLocale("zh_CN"); })), AppLang::zh);
}

TEST_F(LanguageTest, ChoosingAppliesAtOnceAndStoresAfterwards) {
  AppLangNotifier notifier(store());
  int changes = 0;
  QObject::connect(&notifier, &Notifier::changed, [&] { ++changes; });
  notifier.choose(AppLang::zh);
  EXPECT_EQ(currentLang(), AppLang::zh);
  EXPECT_EQ(notifier.state(), AppLang::zh);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(Preferences::open(dir_.path())->getString(kLangOverrideKey));  // not yet
  QCoreApplication::processEvents();
  EXPECT_EQ(Preferences::open(dir_.path())->getString(kLangOverrideKey), "zh");

  notifier.choose(AppLang::en);
  notifier.choose(AppLang::ru);  // the second wins, in memory and on disk
  QCoreApplication::processEvents();
  EXPECT_EQ(currentLang(), AppLang::ru);
  EXPECT_EQ(Preferences::open(dir_.path())->getString(kLangOverrideKey), "ru");
}

TEST(AppLangValues, CarryTheirCodesLabelsAndLocales) {
  EXPECT_EQ(langByCode(QString("zh")), AppLang::zh);
  EXPECT_EQ(langByCode(QString("Zh")), std::nullopt);
  EXPECT_EQ(langByCode(std::nullopt), std::nullopt);
  EXPECT_EQ(langLabel(AppLang::ru), "Русский");
  for (AppLang lang : kAppLangs) {  // each picture ships with the app
    const QString asset = langFlagAsset(lang);
    // The path of qrc:/assets/flags/gb.svg is /assets/flags/gb.svg; with a colon in front it is
    // the resource name QFile opens.
    EXPECT_TRUE(QFile::exists(QUrl(asset).path().prepend(':'))) << asset.toStdString();
  }
  EXPECT_EQ(langFlagAsset(AppLang::en), "qrc:/assets/flags/gb.svg");
  EXPECT_EQ(langLocale(AppLang::zh).script(), QLocale::SimplifiedHanScript);
}

}  // namespace
}  // namespace kalo::app
