/*
 * Pins down how a plain AutoVpn behaves with no native side to answer it, and the exact texts that
 * stand for statuses and haptics.
 */
#include "app/features/android_auto/connection/auto_vpn.h"

#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::thrownAs;

TEST(AutoVpnChannel, NothingAnswersSoEachCallerDoesWhatItDoesForAMissingNativeSide) {
  AutoVpn vpn;
  // runToEnd hands back an outcome that holds the exception, so its type is checked without a try
  // block.
  EXPECT_TRUE(thrownAs<MissingPluginException>(runToEnd(vpn.activeRouteCountry("{}", "r1"))));
  EXPECT_TRUE(thrownAs<MissingPluginException>(runToEnd(vpn.revealApp())));
  EXPECT_TRUE(thrownAs<MissingPluginException>(runToEnd(vpn.openExtensionSettings())));
  EXPECT_TRUE(thrownAs<MissingPluginException>(runToEnd(vpn.status())));
  EXPECT_FALSE(runToEnd(vpn.connectionHaptic(ConnectionHaptic::shortTap)).error);  // swallowed
}

TEST(AutoStatusNames, AreTheChannelTexts) {
  EXPECT_EQ(autoStatusName(AutoStatus::disconnecting), "disconnecting");
  EXPECT_EQ(autoStatusByName("connected"), AutoStatus::connected);
  // The lookup is case-sensitive: a differing capital gives an empty optional, neither an
  // exception nor a default status.
  EXPECT_EQ(autoStatusByName("Connected"), std::nullopt);
  EXPECT_EQ(connectionHapticName(ConnectionHaptic::shortTap), "shortTap");
}

}  // namespace
}  // namespace kalo::app
