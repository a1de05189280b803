#pragma once

#include "app/core/async/shared_task.h"
#include "app/core/auth/auth_session.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/time/app_clock.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class Preferences;

// The session preferences beside the token pair.
inline constexpr char kExplicitlySignedOutKey[] = "app_auth_explicitly_signed_out";
inline constexpr char kAccountEmailKey[] = "app_auth_account_email";
inline constexpr char kAccountIdKey[] = "app_auth_account_id";
inline constexpr char kAccountEmailVerifiedKey[] = "app_auth_account_email_verified";
inline constexpr char kAccountHasTelegramKey[] = "app_auth_account_has_telegram";
inline constexpr char kLoginMethodKey[] = "app_auth_login_method";
// The sign-in screen's pending code request; a sign-out drops it.
inline constexpr char kTelegramOtpPendingKey[] = "app_telegram_otp_pending";

// The app's one session: restores the saved one at start, completes a
// sign-in with a one-time code, refreshes the token pair for the API
// client (one refresh at a time), and ends the session by a local logout,
// by signing this device out, or by deleting the account.
//
// Everything runs on the event loop. A generation counts the endings: a
// step that waited re-checks it, so that a sign-out landing meanwhile wins.
class AuthNotifier : public AuthSession {
 public:
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;

  // The token store, sign-in client, account client and device record come
  // from `providers` when first needed.
  explicit AuthNotifier(ProviderContainer& providers, AppClock& clock = AppClock::instance(),
                        OpenPreferences openPreferences = defaultPreferences());

  // Starts the restore and leaves the state AuthInitial until it ends.
  void build();

  virtual QCoro::Task<> verifyLoginCode(LoginMethod method, QString challengeId, QString code);
  // True only when a new pair was taken for the unchanged session.
  QCoro::Task<bool> refreshAccess() override;
  virtual QCoro::Task<> logout();
  virtual QCoro::Task<> signOutThisDevice();
  // Fails with the service's refusal (AccountApiException); the session
  // stays then.
  virtual QCoro::Task<> deleteAccount();
  virtual QCoro::Task<> retrySavedSession();

  static OpenPreferences defaultPreferences();

 protected:
  using AuthSession::setState;

 private:
  QCoro::Task<> bootstrap();
  // Stores the pair, then the account and, for a new sign-in, the method.
  // With `generation`, the preferences are left alone when a sign-out came
  // while the pair was stored: the caller clears the pair then.
  QCoro::Task<> persist(QString accessToken, QString refreshToken, Account account, LoginMethod loginMethod,
                        bool newLogin, std::optional<int> generation);
  QCoro::Task<> clearLocalSession();
  QCoro::Task<bool> runRefresh();
  // Sets the explicit sign-out flag and drops the pending code request; a
  // failure skips the rest.
  void markSignedOut();
  std::shared_ptr<Preferences> preferences() const;

  ProviderContainer& providers_;
  AppClock& clock_;
  OpenPreferences openPreferences_;
  int generation_ = 0;
  std::shared_ptr<SharedOutcome<bool>> refreshing_;
};

extern const Provider<AuthNotifier> authNotifierProvider;

}  // namespace kalo::app
