// The install location, random bytes, elevation and adapters of Windows,
// run under Wine.
#include "platform/elevation.h"
#include "platform/elevation_win.h"
#include "platform/install_location.h"
#include "platform/network_adapter.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "platform/text_win.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <winsock2.h>
// winsock2.h before windows.h; iphlpapi.h needs both.
#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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

// The friendly name of the adapter that holds 127.0.0.1, as the system
// lists it; empty when none does.
std::string loopbackAdapterName() {
  ULONG size = 64 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (::GetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &size) != NO_ERROR) return {};
  for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const auto* address = reinterpret_cast<const SOCKADDR_IN*>(unicast->Address.lpSockaddr);
      if (address->sin_family == AF_INET && address->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        return win::narrow(adapter->FriendlyName);
      }
    }
  }
  return {};
}

TEST(NetworkAdapter, FindsAnAdapterThatIsUpByItsNameAndAddress) {
  // The loopback adapter stands in for the TUN adapter, by whatever name
  // the system gives it.
  const std::string name = loopbackAdapterName();
  if (name.empty()) GTEST_SKIP() << "the system lists no adapter with 127.0.0.1";
  EXPECT_TRUE(interfaceUpWithAddress(name, "127.0.0.1")) << name;
  EXPECT_FALSE(interfaceUpWithAddress(name, "10.67.0.1")) << name;
  EXPECT_FALSE(interfaceUpWithAddress(name + "x", "127.0.0.1")) << name;
}

TEST(NetworkAdapter, FindsATunAdapterByNameAndAddress) { GTEST_SKIP() << "no TUN adapter can be made under Wine"; }

TEST(Elevation, StartsTheProgramThroughTheElevationPrompt) {
  GTEST_SKIP() << "Wine shows no elevation prompt: the \"runas\" start and its refusal are not checked here";
}

TEST(Elevation, StartsTheProgramWithItsArgumentsAndGivesItsOwnProcess) {
  // Wine starts a "runas" program without a prompt: the parameter block
  // (program, quoted arguments, folder) and the process handle it gives
  // back are still checked.
  const std::string folder = ownExecutableFolder().value_or(".");
  auto launched = systemElevator()->launch(folder + "\\win_test_child.exe", {"exit", "7"}, folder);
  if (auto* failure = std::get_if<ElevationFailure>(&launched)) {
    if (testing_support::underWine()) GTEST_SKIP() << "Wine did not start the program: " << failure->what;
    FAIL() << failure->what;
  }
  EXPECT_EQ(waitForChild(std::get<Process>(launched)), 7);
}

TEST(Elevation, AnInterruptedElevatorStartsNothing) {
  auto elevator = systemElevator();
  elevator->interrupt();
  const std::string folder = ownExecutableFolder().value_or(".");
  auto launched = elevator->launch(folder + "\\win_test_child.exe", {"exit", "7"}, folder);
  ASSERT_TRUE(std::holds_alternative<ElevationFailure>(launched));
  EXPECT_EQ(std::get<ElevationFailure>(launched).what, "the launch was stopped");
}

TEST(Elevation, AnInterruptEndsALaunchThatWaitsForTheUser) {
  // The launch stands for a prompt nobody answers until the test ends.
  struct Prompt {
    std::promise<void> shown;
    std::promise<void> answered;
  };
  auto prompt = std::make_shared<Prompt>();
  std::shared_future<void> answered = prompt->answered.get_future().share();
  auto elevator =
      win::waitingElevator([prompt, answered](const std::string&, const std::vector<std::string>&,
                                              const std::string&) -> std::variant<Process, ElevationFailure> {
        prompt->shown.set_value();
        answered.wait();
        return ElevationFailure{"answered"};
      });
  auto launched = std::async(std::launch::async, [&] { return elevator->launch("program", {}, "folder"); });
  // Answered at the end in any case, so that a launch that missed the
  // interrupt still returns and the test ends.
  struct Answer {
    std::shared_ptr<Prompt> prompt;
    ~Answer() { prompt->answered.set_value(); }
  } answer{prompt};
  ASSERT_EQ(prompt->shown.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(launched.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the launch did not wait for the answer";
  elevator->interrupt();
  ASSERT_EQ(launched.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the launch still waits after the interrupt";
  auto result = launched.get();
  ASSERT_TRUE(std::holds_alternative<ElevationFailure>(result));
  EXPECT_EQ(std::get<ElevationFailure>(result).what, "the launch was stopped");
}

TEST(Elevation, TellsARefusedPromptByTheLaunchAlone) { EXPECT_FALSE(isRefusedElevation(1223)); }

}  // namespace
}  // namespace kalo::platform
