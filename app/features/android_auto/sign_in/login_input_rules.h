#pragma once

// What the sign-in screen's one field accepts on every edit, and the checks
// made before a code is requested or verified.

#include "app/core/auth/auth_api.h"
#include "app/core/model/auth_state.h"
#include "app/core/model/input_edit.h"
#include "app/features/android_auto/sign_in/sign_in_texts.h"

#include <QRegularExpression>
#include <QString>

#include <optional>

namespace kalo::app {

// True for the blanks of the login rules: tab, line feed, vertical tab, form
// feed, carriage return, the Unicode space separators, U+2028, U+2029 and
// U+FEFF.
bool isBlank(QChar c);
// `text` without leading and trailing blanks.
QString trimBlanks(const QString& text);

// The login field's rule: Telegram IDs, and usernames and e-mail addresses
// as offered; a pasted bot message that names the user's ID leaves the ID.
class LoginInputFormatter {
 public:
  LoginInputFormatter(bool usernamesAllowed, bool emailMode)
      : usernamesAllowed_(usernamesAllowed), emailMode_(emailMode) {}
  explicit LoginInputFormatter(LoginMethods offered) : LoginInputFormatter(offered.username, offered.email) {}

  bool usernamesAllowed() const { return usernamesAllowed_; }
  bool emailMode() const { return emailMode_; }

  // An optional "@" and 1 to 32 ASCII letters, digits or underscores, not
  // digits alone: "@123" is a username, "123" is not.
  static bool isUsername(const QString& text);
  // 1 to 19 ASCII digits.
  static bool isDigits(const QString& text);
  // The login that a pasted text stands for: the trimmed text when it is an
  // ID, an allowed username or (in e-mail mode) an address of at most 254
  // characters; else the one ID that the bot's "Your ID: …" lines in it
  // name, in Russian, English or Chinese; else none (no such line, or lines
  // naming different IDs).
  static std::optional<QString> pastedLogin(const QString& text, bool emailMode, bool usernamesAllowed);

  // The field's value after an edit from `oldText` to `newText`. Without
  // e-mail sign-in it keeps the field to an ID (or a username, when
  // allowed), trimming a pasted one.
  InputEdit formatEditUpdate(const QString& oldText, const QString& newText) const;

 private:
  bool usernamesAllowed_;
  bool emailMode_;
};

// The login field's length limit in UTF-16 units: 254 with e-mail sign-in,
// else 33 with usernames ("@" and 32), else 19.
int loginLengthLimit(LoginMethods offered);
// The login field's rules in order: `LoginInputFormatter`, then the length
// limit.
InputEdit formatLoginEdit(const QString& oldText, const QString& newText, LoginMethods offered);

// The code field's rule: digits only, at most the code length; a pasted
// text leaves its last run of exactly that many digits.
class CodeInputFormatter {
 public:
  explicit CodeInputFormatter(int codeLength);

  int codeLength() const { return codeLength_; }
  InputEdit formatEditUpdate(const QString& oldText, const QString& newText) const;

 private:
  int codeLength_;
  QRegularExpression code_;  // compiled on its first match
};

// A numeric Telegram ID: 1 to 19 ASCII digits that read as a signed 64-bit
// integer above 0.
bool isTelegramId(const QString& text);

// Where a code request is made from, and what the service offers.
struct RequestContext {
  bool codeStep = false;                                // a challenge is present (a resend)
  LoginMethod challengeMethod = LoginMethod::telegram;  // the present challenge's method
  LoginMethods offered;                                 // the last discovery answer
  bool methodsKnown = false;                            // a discovery has answered
};

// The outcome of the request checks: the first failed check's message, or
// the method and the trimmed login to send.
struct RequestCheck {
  std::optional<SignInMessage> error;
  LoginMethod method = LoginMethod::telegram;
  QString login;

  bool passed() const { return !error.has_value(); }
  bool operator==(const RequestCheck&) const = default;
};

// The checks made before a code is requested for `loginText`.
RequestCheck checkLoginRequest(const QString& loginText, const RequestContext& context);
// The check made before `codeText` is verified: none when it has exactly
// `codeLength` characters, else the code-length message for `method`.
std::optional<SignInMessage> checkCode(const QString& codeText, int codeLength, LoginMethod method);

}  // namespace kalo::app
