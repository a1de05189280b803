#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(SignInLayout, PutsArtworkAndFormSideBySideOnlyOnAWideEnoughPage) {
  struct Case {
    double width, height, inset;
    SignInArrangement expected;
  };
  const Case cases[] = {
      {720, 420, 0, {true, false}},    // every bound met exactly
      {719, 600, 0, {false, false}},   // too narrow
      {1000, 900, 0, {true, false}},   // 1000 >= 1.1 * 900
      {1000, 910, 0, {false, false}},  // 1000 < 1.1 * 910
      {900, 300, 200, {true, true}},   // the keyboard's inset counts; its mark is compact
      {900, 419, 0, {false, true}},    // too low
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arrangeSignIn(c.width, c.height, c.inset), c.expected) << c.width << "x" << c.height << "+" << c.inset;
  }
}

TEST(LanguageFlags, AChoiceAppliesAtOnceAndIsStored) {
  const AppLang before = currentLang();
  QTemporaryDir folder;
  ProviderContainer providers;
  providers.override(appLangProvider, [&folder](ProviderContainer&) {
    return std::make_unique<AppLangNotifier>([&folder] { return Preferences::open(folder.path()); });
  });
  setCurrentLang(AppLang::en);
  LanguageFlagsModel flags(providers);
  EXPECT_EQ(flags.codes(), (QStringList{"en", "ru", "zh"}));
  EXPECT_EQ(flags.current(), "en");
  int changed = 0;
  QObject::connect(&flags, &TextsModel::textsChanged, [&changed] { ++changed; });
  flags.choose("zh");
  EXPECT_EQ(currentLang(), AppLang::zh);
  EXPECT_EQ(flags.current(), "zh");
  EXPECT_GE(changed, 1);
  QCoreApplication::processEvents();  // the choice is stored from the event loop
  EXPECT_EQ(Preferences::open(folder.path())->getString(kLangOverrideKey), "zh");
  flags.choose("xx");  // no such language
  EXPECT_EQ(currentLang(), AppLang::zh);
  applyAppLang(before);
}

}  // namespace
}  // namespace kalo::app
