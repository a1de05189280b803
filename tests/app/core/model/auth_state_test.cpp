/*
 * Checks that renewing the tokens of a signed-in state yields a new state with the same login
 * method and account, and that a login method's name is its plain lower-case word.
 */
#include "app/core/model/auth_state.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(AuthState, CopyWithKeepsTheSignInAndReplacesBothTokens) {
  const AuthAuthenticated signedIn(LoginMethod::email, Account{7, "a@b.c", true, false}, "access", "refresh");
  const AuthAuthenticated renewed = signedIn.copyWith("access2", "refresh2");
  EXPECT_EQ(renewed.loginMethod(), LoginMethod::email);
  EXPECT_EQ(renewed.account(), signedIn.account());
  EXPECT_EQ(renewed.accessToken(), "access2");
  EXPECT_EQ(renewed.refreshToken(), "refresh2");
  EXPECT_EQ(loginMethodName(LoginMethod::telegram), "telegram");
}

}  // namespace
}  // namespace kalo::app
