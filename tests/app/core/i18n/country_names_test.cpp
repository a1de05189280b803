/*
 * Checks the country helpers: names by code in the current language, codes by Russian name, and
 * the clean-up of raw values into codes and flags. Name lookups take their key as it is, without
 * trimming or changing case, while normalising does both.
 */
#include "app/core/i18n/country_names.h"

#include "app/core/i18n/app_lang.h"
#include "tests/app/core/i18n/language_test.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::LanguageTest;

TEST_F(LanguageTest, CountryNamesFollowTheLanguageAndLookUpExactly) {
  EXPECT_EQ(countryNameFor("RU"), "Россия");
  setCurrentLang(AppLang::en);
  EXPECT_EQ(countryNameFor("RU"), "Russia");
  EXPECT_EQ(countryNameFor("BA"), "Bosnia and Herzegovina");
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(countryNameFor("RU"), "俄罗斯");
  EXPECT_EQ(countryNameFor("ru"), std::nullopt);
  EXPECT_EQ(countryNameFor(" RU"), std::nullopt);
  // FJ is a valid code to the normaliser below, yet it has no name here, so callers must handle a
  // code without a name.
  EXPECT_EQ(countryNameFor("FJ"), std::nullopt);

  // The current language is still Chinese here, and the reverse lookup matches Russian names
  // regardless.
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
  // Trimming and upper-casing turn " gb " into GB. EU and UN have the right shape but are refused,
  // as are wrong lengths, digits and values that are not strings.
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
  // A flag is two regional indicator symbols counted from 0x1F1E6 for A: G is 6 further, 0x1F1EC,
  // and B is 1 further, 0x1F1E7.
  const char32_t gb[] = {0x1F1EC, 0x1F1E7};
  EXPECT_EQ(countryFlagFor(QString("gb")), QString::fromUcs4(gb, 2));
  EXPECT_EQ(countryFlagFor(QString("ZZ")), std::nullopt);
  EXPECT_TRUE(countryFlagFor(QString("FJ")).has_value());
}

}  // namespace
}  // namespace kalo::app
