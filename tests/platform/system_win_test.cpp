// The install location, random bytes, elevation and adapters of Windows,
// run under Wine.
#include "platform/elevation.h"
#include "platform/install_location.h"
#include "platform/network_adapter.h"
#include "platform/random_bytes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace kalo::platform {
namespace {

TEST(InstallLocation, IsTheProgramFilesKnownFolder) {
  const std::string folder = programFilesFolder();
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(folder.substr(1, 2), ":\\") << folder;
  EXPECT_TRUE(samePath(folder.substr(folder.size() - 13), "program files")) << folder;
}

TEST(InstallLocation, ComparesPathsWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{R"(C:\Program Files\KaloZuna\runtime\kalo-tunnel.exe)",
                             R"(c:\PROGRAM FILES\kalozuna\RUNTIME\Kalo-Tunnel.EXE)", true},
                        Case{R"(C:\Program Files\KaloZuna)", R"(C:\Program Files\KaloZuna\)", false},
                        Case{R"(C:\Program Files\KaloZuna)", R"(C:\Program Files\KaloZun)", false},
                        Case{"C:\\\xc3\x84rger", "c:\\\xc3\xa4RGER", true}}) {
    EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(InstallLocation, ResolvesTheOwnImageAndNothingMissing) {
  std::optional<std::string> self = ownExecutablePath();
  ASSERT_TRUE(self);
  std::optional<std::string> resolved = resolvedPath(*self);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(samePath(*resolved, *self)) << *resolved << " / " << *self;
  EXPECT_EQ(processImagePath(static_cast<int>(::GetCurrentProcessId())), self);
  EXPECT_FALSE(resolvedPath(*self + ".missing"));
  EXPECT_FALSE(processImagePath(0));
}

TEST(RandomBytes, ComeFromTheSystemSource) {
  std::optional<std::string> a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0), std::string());
}

TEST(NetworkAdapter, FindsNoAdapterThatIsNotThere) {
  EXPECT_FALSE(interfaceUpWithAddress("kalozuna0", "10.67.0.1"));
  EXPECT_FALSE(interfaceUpWithAddress("kalozuna0", "not an address"));
}

TEST(NetworkAdapter, FindsATunAdapterByNameAndAddress) { GTEST_SKIP() << "no TUN adapter can be made under Wine"; }

TEST(Elevation, StartsTheProgramThroughTheElevationPrompt) {
  GTEST_SKIP() << "Wine shows no elevation prompt: the \"runas\" start and its refusal are not checked here";
}

TEST(Elevation, TellsARefusedPromptByTheLaunchAlone) { EXPECT_FALSE(isRefusedElevation(1223)); }

}  // namespace
}  // namespace kalo::platform
