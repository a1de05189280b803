#include "engine/core_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::engine {
namespace {

// The core is an outside program: these values are its interface, so they
// are checked against the literal texts rather than against each other.
TEST(CoreInterface, MatchesWhatTheCoreExpects) {
  namespace ci = core_interface;
#ifdef _WIN32
  EXPECT_EQ(ci::kProgramName, "xray.exe");
#else
  EXPECT_EQ(ci::kProgramName, "xray");
#endif
  EXPECT_EQ(std::vector<std::string>(ci::kArguments.begin(), ci::kArguments.end()),
            (std::vector<std::string>{"run", "-format", "json", "-config", "stdin:"}));
  EXPECT_EQ(ci::kAssetFolderVariable, "XRAY_LOCATION_ASSET");
  EXPECT_EQ(ci::kStatsStreamVariable, "KALO_APP_STATS_STREAM");
  EXPECT_EQ(ci::kStatsStreamOn, "1");
  EXPECT_EQ(ci::kStatsLinePrefix, "@kalo-stats ");
  EXPECT_EQ(ci::kStatsLinePrefix.size(), 12u);
  EXPECT_EQ(ci::kStatsLineMaxBytes, 131072u);
  EXPECT_EQ(ci::kAdapterName, "kalozuna0");
  EXPECT_EQ(ci::kAdapterAddress, "10.67.0.1");
  EXPECT_EQ(ci::kReadyPollInterval.count(), 130);
  EXPECT_EQ(ci::kReadyPolls, 2);
  EXPECT_EQ(std::chrono::milliseconds(ci::kReadyLimit).count(), 18000);
  EXPECT_EQ(std::chrono::milliseconds(ci::kStopGrace).count(), 5000);
}

}  // namespace
}  // namespace kalo::engine
