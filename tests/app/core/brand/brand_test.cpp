/*
 * Switches the app language row by row and checks that the brand texts follow it at once, so they
 * cannot be fixed at start-up.
 */
#include "app/core/brand/brand.h"

#include "app/core/i18n/app_lang.h"
#include "app/features/android_auto/connection/auto_profile.h"
#include "common/service_hosts.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(Brand, GivesThePrivacyPageAndTheInactiveSubscriptionTextInTheCurrentLanguage) {
  struct Case {
    AppLang lang;
    const char* fragment;
    const char* inactive;
  };
  const Case cases[] = {
      {AppLang::en, "#en", "Your subscription is inactive."},
      {AppLang::ru, "#ru", "Подписка неактивна."},
      {AppLang::zh, "#en", "订阅未激活。"},  // Chinese reads the English page
  };
  const QString page = QStringLiteral("https://") + QString::fromLatin1(hosts::kWebHost.data()) + "/privacy/";
  for (const Case& c : cases) {
    setCurrentLang(c.lang);
    EXPECT_EQ(Brand::privacyPolicy(), page + c.fragment) << c.fragment;
    EXPECT_EQ(Brand::inactiveSubscription(), QString::fromUtf8(c.inactive));
    EXPECT_EQ(subscriptionInactiveMessage(), Brand::inactiveSubscription());
  }
  // The .invalid top-level domain is reserved and does not resolve, so this fails in a build that
  // sets another kind of host.
  EXPECT_TRUE(page.endsWith(".invalid/privacy/")) << page.toStdString();  // no real host by default
  // The language outlives the test, so Chinese from the last row must not remain for tests that
  // run later.
  setCurrentLang(AppLang::ru);
}

}  // namespace
}  // namespace kalo::app
