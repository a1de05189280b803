// A signed-in user's way through the account sheet in the running app,
// against the stand-in service over real TLS: the person icon opens it, the
// simplified layout goes on and off through it, and a confirmed "Delete
// account" reaches the service and brings the sign-in screen back.
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::waitLong;
using Json = nlohmann::json;

class AccountInTheApp : public HomeScreen {
 protected:
  std::size_t deletes() {
    std::size_t n = 0;
    for (const Json& r : service_.requests()) n += r["method"] == "DELETE" && r["path"] == "/v1/account";
    return n;
  }
};

TEST_F(AccountInTheApp, LayoutOnAndOffThenTheAccountDeleted) {
  auto app = startApp();
  signIn(*app);

  app->click("accountButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("account-version"); }));
  EXPECT_TRUE(app->shows("deleteAccount"));
  app->click("granny-mode-switch");
  ASSERT_TRUE(waitLong([&] { return app->shows("homeSimple") && !app->shows("accountSheet"); }));
  app->click("accountButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("granny-mode-switch"); }));
  EXPECT_FALSE(app->shows("deleteAccount")) << "the simplified layout's sheet";
  app->click("granny-mode-switch");
  ASSERT_TRUE(waitLong([&] { return app->shows("homeNormal") && !app->shows("accountSheet"); }));

  app->click("accountButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("deleteAccount"); }));
  app->click("deleteAccount");
  ASSERT_TRUE(waitLong([&] { return app->shows("deleteConfirm"); }));
  app->click("deleteConfirm");
  ASSERT_TRUE(waitLong([&] { return app->shows("loginField"); }));
  EXPECT_EQ(deletes(), 1u);
  EXPECT_FALSE(app->shows("accountSheet"));
}

}  // namespace
}  // namespace kalo::app
