#include "app/core/app_info.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(AppInfo, SplitsTheProductVersionAtThePlus) {
  EXPECT_EQ(AppInfo::productVersion(), "0.3.20+71");
  EXPECT_EQ(AppInfo::version(), "0.3.20");
  EXPECT_EQ(AppInfo::build(), "71");
  EXPECT_TRUE(AppInfo::dataFolder().endsWith("/Ombra Networks LLC/Kalo Brio"));
}

}  // namespace
}  // namespace kalo::app
