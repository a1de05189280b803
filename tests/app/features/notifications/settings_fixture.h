#pragma once

// The notification settings over a scripted notification centre: the
// session as the test sets it, the centre's switch loads and saves, its
// permission start and sync recorded and held at the test's gates.
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/notifications/notification_center.h"
#include "app/features/notifications/notification_settings_model.h"
#include "tests/app/support/waits.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kalo::app::testing {

constexpr std::int64_t kSettingsAccount = 42;

inline AuthAuthenticated settingsSession() {
  return AuthAuthenticated(LoginMethod::email, Account{kSettingsAccount, QStringLiteral("a@example.org"), true, false},
                           QStringLiteral("aGVhZA.c3RhbGU.c2lnbg"), QStringLiteral("refresh"));
}

// The session as the test sets it.
class SettingsAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  void set(AuthState state) { setState(std::move(state)); }
};

// The four switches the service always sends, on, and "support" with
// `support`.
inline NoticeSwitches allSwitches(bool support) {
  NoticeSwitches out{{QStringLiteral("expiry"), true},
                     {QStringLiteral("broadcast"), true},
                     {QStringLiteral("update"), true},
                     {QStringLiteral("assistant"), true}};
  if (support) out.emplace_back(QStringLiteral("support"), true);
  return out;
}

// The centre's side of the sheet as the test scripts it. Its permission
// reads "granted", as the desktop's does.
class FakeNoticeCenter final : public NotificationCenter {
 public:
  QString permission() const override {
    ++permissionReads;
    return QStringLiteral("granted");
  }
  QCoro::Task<QString> requestPermission() override {
    ++requests;
    co_await requestHold.pass();
    co_return startFails ? QStringLiteral("unknown") : QStringLiteral("granted");
  }
  QCoro::Task<> syncPermission(AuthAuthenticated session) override {
    synced.push_back(session.account().id);
    co_return;
  }
  QCoro::Task<NoticePrefs> loadPrefs(AuthAuthenticated) override {
    ++loads;
    co_await loadHold.pass();
    if (loadFails) throw NotificationsApiException(503);
    co_return NoticePrefs{loadAnswer};
  }
  QCoro::Task<NoticePrefs> savePrefs(AuthAuthenticated, NoticeSwitches switches) override {
    saved.push_back(switches);
    co_await saveHold.pass();
    if (saveFails) throw NotificationsApiException(500);
    co_return NoticePrefs{saveAnswer.value_or(switches)};
  }

  // Back to the script it starts with.
  void reset() {
    loadAnswer = allSwitches(false);
    saveAnswer.reset();
    loadFails = saveFails = startFails = false;
    loads = requests = permissionReads = 0;
    saved.clear();
    synced.clear();
    loadHold.open();
    saveHold.open();
    requestHold.open();
  }

  NoticeSwitches loadAnswer = allSwitches(false);
  std::optional<NoticeSwitches> saveAnswer;  // none: the map sent comes back
  bool loadFails = false;
  bool saveFails = false;
  bool startFails = false;
  int loads = 0;
  int requests = 0;
  mutable int permissionReads = 0;
  std::vector<NoticeSwitches> saved;
  std::vector<std::int64_t> synced;
  Hold loadHold;
  Hold saveHold;
  Hold requestHold;
};

class NotificationSettingsFixture : public ::testing::Test {
 protected:
  NotificationSettingsFixture() {
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) -> std::unique_ptr<AuthNotifier> {
      auto auth =
          std::make_unique<SettingsAuth>(c, AppClock::instance(), [this] { return Preferences::open(dir_.path()); });
      auth->set(settingsSession());
      auth_ = auth.get();
      return auth;
    });
    providers_.override(notificationCenterProvider, [this](ProviderContainer&) {
      auto centre = std::make_unique<FakeNoticeCenter>();
      centre_ = centre.get();
      return centre;
    });
    providers_.read(authNotifierProvider);
    providers_.read(notificationCenterProvider);
    setCurrentLang(AppLang::en);
  }
  ~NotificationSettingsFixture() override { setCurrentLang(AppLang::ru); }

  void signOut() { auth_->set(AuthUnauthenticated{}); }

  QTemporaryDir dir_;
  ProviderContainer providers_;
  SettingsAuth* auth_ = nullptr;
  FakeNoticeCenter* centre_ = nullptr;
};

}  // namespace kalo::app::testing
