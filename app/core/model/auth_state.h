#pragma once

#include <QString>

#include <cstdint>
#include <variant>

namespace kalo::app {

enum class LoginMethod { telegram, email };

// The member name the session preferences store.
inline QString loginMethodName(LoginMethod m) {
  return m == LoginMethod::telegram ? QStringLiteral("telegram") : QStringLiteral("email");
}

struct Account {
  std::int64_t id = 0;
  QString email;  // empty when the account has none
  bool emailVerified = false;
  bool hasTelegram = false;
  bool operator==(const Account&) const = default;
};

// The saved session is being restored.
struct AuthInitial {
  bool operator==(const AuthInitial&) const = default;
};
// Nobody is signed in.
struct AuthUnauthenticated {
  bool operator==(const AuthUnauthenticated&) const = default;
};
// A saved session exists, but its tokens could not be read.
struct SavedSessionUnavailable {
  bool operator==(const SavedSessionUnavailable&) const = default;
};

// Signed in. The access token is opaque here: a compact signed token of
// three base64url parts.
class AuthAuthenticated {
 public:
  AuthAuthenticated(LoginMethod loginMethod, Account account, QString accessToken, QString refreshToken)
      : loginMethod_(loginMethod),
        account_(std::move(account)),
        accessToken_(std::move(accessToken)),
        refreshToken_(std::move(refreshToken)) {}

  LoginMethod loginMethod() const { return loginMethod_; }
  const Account& account() const { return account_; }
  const QString& accessToken() const { return accessToken_; }
  const QString& refreshToken() const { return refreshToken_; }

  // The same sign-in with new tokens.
  AuthAuthenticated copyWith(QString accessToken, QString refreshToken) const {
    return AuthAuthenticated(loginMethod_, account_, std::move(accessToken), std::move(refreshToken));
  }
  bool operator==(const AuthAuthenticated&) const = default;

 private:
  LoginMethod loginMethod_;
  Account account_;
  QString accessToken_;
  QString refreshToken_;
};

// The session state family; readers test which kind it holds.
using AuthState = std::variant<AuthInitial, AuthUnauthenticated, SavedSessionUnavailable, AuthAuthenticated>;

}  // namespace kalo::app
