#pragma once

// The sign-in screen's vocabulary in the three interface languages: its
// message line, kept as a choice worded when read, and its fixed texts.
// Every function words its text in the current language (`tr`).

#include "app/core/auth/auth_api.h"
#include "app/core/model/auth_state.h"

#include <QString>

#include <cstdint>

namespace kalo::app {

// A message line of the sign-in screen: which message, with its
// parameters. It is worded only when read (`text`), so a message already
// shown follows a change of language.
class SignInMessage {
 public:
  enum class Kind {
    botStartRequired,    // e-mail sign-in is not available for the account yet
    otpWrong,            // wrong code
    otpExpired,          // the code has expired
    otpExhausted,        // no attempts left
    otpCooldown,         // a new code in `seconds()`
    network,             // no connection to the server
    serviceUnavailable,  // another refusal, `status()` of 500 or above
    signInFailed,        // another refusal, `status()` below 500
    emailTooLong,        // the address is over 60 bytes
    emailUnavailable,    // an address typed while e-mail sign-in is not offered
    enterEmail,          // not an e-mail address
    latinBeforeAt,       // a non-ASCII character before "@"
    enterNumericId,      // not an ID, and only IDs are offered
    enterLogin,          // not what the login label of `offered()` names
    enterEmailCode,      // the code is not of the expected length (e-mail)
    enterTelegramCode,   // the code is not of the expected length (Telegram)
    requestFailed,       // the code request failed otherwise
    verifyFailed,        // the verification failed otherwise
  };

  // A message without parameters. For the kinds that have some, these are
  // 60 s, status 0 and nothing offered; use the factories below for them.
  explicit SignInMessage(Kind kind) : kind_(kind) {}
  static SignInMessage cooldown(std::int64_t seconds);
  static SignInMessage serviceUnavailable(int status);
  static SignInMessage signInFailed(int status);
  static SignInMessage enterLogin(LoginMethods offered);

  Kind kind() const { return kind_; }
  std::int64_t seconds() const { return seconds_; }
  int status() const { return status_; }
  const LoginMethods& offered() const { return offered_; }

  // The message in the current language.
  QString text() const;

  bool operator==(const SignInMessage&) const = default;

 private:
  Kind kind_;
  std::int64_t seconds_ = 60;
  int status_ = 0;
  LoginMethods offered_;
};

// The wait that a refused request imposes: the refusal's retry-after
// seconds, 60 when the service sent none. The cooldown message names the
// same number.
inline constexpr std::int64_t kDefaultCooldownSeconds = 60;
std::int64_t cooldownSeconds(const AuthApiException& error);

// The message for a refused sign-in call: the e-mail length message for
// `tolvaEmailTooLong`; a message of its own for the code, cooldown and
// network failures; for every other code, by the refusal's HTTP status
// (500 or above: unavailable, else failed; 0 when the refusal has none).
SignInMessage message(const AuthApiException& error);
// The message for an e-mail address over 60 bytes.
SignInMessage emailLengthError();

// What the login field accepts, by the methods offered: "Telegram ID", with
// "@username" and "email" as offered.
QString loginLabel(LoginMethods offered);

// The title: "Sign in" in the login step, else by the code's method.
QString signInTitle(bool codeStep, LoginMethod method);
// The code step's subtitle: where the code went for an e-mail address, a
// username or a Telegram ID. `botHandle` is the bot's user name with its
// leading "@".
QString codeSubtitle(LoginMethod method, const QString& loginText, const QString& botHandle);
// The code field's label.
QString codeFieldLabel();
// The paste button's tooltip.
QString pasteTooltip();
// The main button: "Sign in", or the wait text while busy.
QString mainButtonText(bool busy);
// The resend button: the countdown while `remainingSeconds` is above 0.
QString resendButtonText(std::int64_t remainingSeconds);
// The change button: for an e-mail address, a username or an ID.
QString changeButtonText(LoginMethod method, const QString& loginText);
// The bot button: open the bot in the code step when usernames are
// offered; otherwise create an account (with Telegram when e-mail is
// offered too).
QString botButtonText(bool codeStep, LoginMethods offered);
// The login step's hint, by the methods offered.
QString loginHint(LoginMethods offered, const QString& botHandle);

}  // namespace kalo::app
