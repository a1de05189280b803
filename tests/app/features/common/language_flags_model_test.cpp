/*
 * Takes one choice through the flags model and checks each place it must reach: the language of
 * the process, the model's current code, its change signal and the stored override.
 */
#include "app/features/common/language_flags_model.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(LanguageFlags, AChoiceAppliesAtOnceAndIsStored) {
  // The language outlives the test, so it is kept here and applied again at the end.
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
  // Listeners must hear of the choice, but one choice may signal more than once.
  EXPECT_GE(changed, 1);
  QCoreApplication::processEvents();  // the choice is stored from the event loop
  EXPECT_EQ(Preferences::open(folder.path())->getString(kLangOverrideKey), "zh");
  flags.choose("xx");  // no such language
  EXPECT_EQ(currentLang(), AppLang::zh);
  applyAppLang(before);
}

}  // namespace
}  // namespace kalo::app
