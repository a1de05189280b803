#include "app/features/common/auto_app.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/texts_model.h"
#include "app/core/storage/preferences.h"
#include "app/core/test_environment.h"
#include "app/features/account/privacy_notice.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "tests/app/support/quiet_measurements.h"

#include <QDate>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kalo::app {
namespace {

// A session that stays as it starts.
class StillAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
};

class AutoAppTest : public ::testing::Test {
 protected:
  AutoAppTest() {
    // The root's update check keeps still: no test reaches the service's
    // hosts, whose lookups and connections the test's end would cut short.
    overrideTestEnvironment(true);
    testing::quietMeasurements(providers_);
    providers_.override(authNotifierProvider, [](ProviderContainer& c) { return std::make_unique<StillAuth>(c); });
    providers_.override(privacyNoticeProvider, [this](ProviderContainer&) {
      return std::make_unique<PrivacyNoticeSeen>([this] { return Preferences::open(dir_.path()); });
    });
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
  }
  // The app's end: what the root started (its update check) stops and
  // runs to its end while the objects it resumes still live.
  ~AutoAppTest() override {
    providers_.end();
    finishCancelledWork();
    setCurrentLang(AppLang::ru);
    overrideTestEnvironment(std::nullopt);
  }

  QTemporaryDir dir_;
  ProviderContainer providers_;
};

class CountingTray final : public DesktopTray {
 public:
  void refresh() override { ++refreshes; }
  int refreshes = 0;
};

// A view model whose text formats a number and a date in the toolkit's
// locale, as texts of later screens will.
class FormattedTexts final : public TextsModel {
 public:
  explicit FormattedTexts(ProviderContainer& providers) : TextsModel(providers) {
    connect(this, &TextsModel::textsChanged, this, [this] {
      seen.push_back(QLocale().toString(1234.5) + " " + QLocale().toString(QDate(2024, 3, 1), QLocale::LongFormat));
    });
  }
  std::vector<QString> seen;
};

TEST_F(AutoAppTest, ATextReadAgainAfterAChangeOfLanguageFormatsInTheNewLocale) {
  FormattedTexts texts(providers_);  // listens before the app root does
  CountingTray tray;
  AutoApp root(providers_, tray);
  providers_.read(appLangProvider).choose(AppLang::en);
  providers_.read(appLangProvider).choose(AppLang::ru);
  providers_.read(appLangProvider).choose(AppLang::zh);
  ASSERT_EQ(texts.seen.size(), 3u);
  EXPECT_EQ(texts.seen[0].toStdString(), "1,234.5 Friday, March 1, 2024");
  EXPECT_EQ(texts.seen[1].toStdString(), "1\u00a0234,5 пятница, 1 марта 2024 г.");
  EXPECT_EQ(texts.seen[2].toStdString(), "1,234.5 2024年3月1日星期五");
  EXPECT_EQ(root.localeName(), "zh");
}

TEST_F(AutoAppTest, TheAppRootRefreshesTheTrayOnEveryChangeOfLanguage) {
  CountingTray tray;
  AutoApp root(providers_, tray);
  EXPECT_EQ(root.title(), "Kalo Brio");
  providers_.read(appLangProvider).choose(AppLang::zh);
  EXPECT_EQ(tray.refreshes, 1);
  EXPECT_EQ(root.localeName(), "zh");
  providers_.read(appLangProvider).choose(AppLang::en);
  EXPECT_EQ(tray.refreshes, 2);
  EXPECT_EQ(root.localeName(), "en");
}

TEST_F(AutoAppTest, TheWindowTakesTheLocaleOfEveryLanguage) {
  CountingTray tray;
  AutoApp root(providers_, tray);
  providers_.read(appLangProvider).choose(AppLang::en);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick.Controls\nApplicationWindow {}", QUrl("qrc:/test/Window.qml"));
  std::unique_ptr<QObject> window(component.create());
  ASSERT_TRUE(window) << component.errorString().toStdString();
  root.keepLocaleOf(window.get());
  auto locale = [&] { return window->property("locale").value<QLocale>(); };
  EXPECT_EQ(locale().language(), QLocale::English);
  providers_.read(appLangProvider).choose(AppLang::ru);
  EXPECT_EQ(locale().language(), QLocale::Russian);
  providers_.read(appLangProvider).choose(AppLang::zh);
  EXPECT_EQ(locale().language(), QLocale::Chinese);
  EXPECT_EQ(locale().toString(1234.5), "1,234.5");
}

}  // namespace
}  // namespace kalo::app
