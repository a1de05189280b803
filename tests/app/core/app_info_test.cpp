#include "app/core/app_info.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

// The values the build gives the app, as CMake passes them to this test.
TEST(AppInfo, ReadsTheBuildsNamesAndSplitsItsVersionAtThePlus) {
  EXPECT_EQ(AppInfo::company().toStdString(), KALO_BUILT_COMPANY);
  EXPECT_EQ(AppInfo::product().toStdString(), KALO_BUILT_PRODUCT);
  EXPECT_EQ(AppInfo::productVersion().toStdString(), KALO_BUILT_PRODUCT_VERSION);
  EXPECT_EQ(AppInfo::version().toStdString(), KALO_BUILT_VERSION);
  EXPECT_EQ(AppInfo::build().toStdString(), KALO_BUILT_BUILD);
  EXPECT_TRUE(AppInfo::dataFolder().endsWith(QStringLiteral("/" KALO_BUILT_COMPANY "/" KALO_BUILT_PRODUCT)))
      << AppInfo::dataFolder().toStdString();
}

}  // namespace
}  // namespace kalo::app
