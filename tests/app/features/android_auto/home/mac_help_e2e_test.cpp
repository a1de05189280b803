// The macOS help in the running app: a controller whose start fails with
// "sysext_approval" puts the notice on the status line and opens the help
// at once; after "OK", "How to fix it" opens it again.
#include "app/core/channel/method_channel.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;

// A controller that is off and whose every start needs the user's approval.
class UnapprovedVpn final : public AutoVpn {
 public:
  QCoro::Task<bool> start(AutoProfile, bool) override {
    throw PlatformException(QStringLiteral("sysext_approval"));
    co_return false;
  }
  QCoro::Task<> stop() override { co_return; }
  QCoro::Task<AutoStatus> status() override { co_return AutoStatus::disconnected; }
  QCoro::Task<std::optional<Json>> connectionStats() override { co_return std::nullopt; }
  QCoro::Task<> connectionHaptic(ConnectionHaptic) override { co_return; }
};

class MacHelpInTheApp : public HomeScreen {};

TEST_F(MacHelpInTheApp, AnUnapprovedExtensionShowsTheNoticeAndTheHelp) {
  const std::function<void(ProviderContainer&)> base = customise();
  RunningApp app(service_, [base](ProviderContainer& providers) {
    base(providers);
    providers.override(autoVpnProvider, [](ProviderContainer&) { return std::make_unique<UnapprovedVpn>(); });
  });
  ASSERT_TRUE(app.window());
  signIn(app);
  if (HasFatalFailure()) return;

  app.click("connectButton");
  ASSERT_TRUE(waitLong([&] { return app.shows("macTunnelTitle"); }));
  EXPECT_EQ(shownText(app, "macTunnelTitle"), QStringLiteral("Allow Kalo Brio"));
  EXPECT_TRUE(app.shows("macTunnelAction"));
  app.shoot("mac-help-e2e-approval-en");
  app.click("macTunnelOk");
  ASSERT_TRUE(waitLong([&] { return !app.shows("macTunnelTitle"); }));
  EXPECT_EQ(status(app), QStringLiteral("Allow Kalo Brio in macOS settings."));
  ASSERT_TRUE(app.shows("howToFix"));
  app.click("howToFix");
  ASSERT_TRUE(waitLong([&] { return app.shows("macTunnelTitle"); }));
  app.click("macTunnelOk");
  ASSERT_TRUE(waitLong([&] { return !app.shows("macTunnelTitle"); }));
}

}  // namespace
}  // namespace kalo::app
