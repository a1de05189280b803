// The language of a process that has not loaded one yet. This program holds
// this test alone, so nothing before it has set the language.
#include "app/core/i18n/app_lang.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(LanguageTest, TextsFollowTheCurrentLanguageRussianUntilLoaded) {
  EXPECT_EQ(langCode(currentLang()).toStdString(), "ru");
  EXPECT_EQ(tr("да", "yes", "是").toStdString(), "да");
  setCurrentLang(AppLang::en);
  EXPECT_EQ(tr("да", "yes", "是").toStdString(), "yes");
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(tr("да", "yes", "是").toStdString(), "是");
}

}  // namespace
}  // namespace kalo::app
