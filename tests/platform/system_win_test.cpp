// The install location, random bytes, elevation and adapters of Windows,
// run under Wine.
#include "platform/elevation.h"
#include "platform/elevation_win.h"
#include "platform/install_location.h"
#include "platform/network_adapter.h"
#include "platform/process.h"
#include "platform/random_bytes.h"
#include "platform/security_win.h"
#include "platform/text_win.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <winsock2.h>
// winsock2.h before windows.h; iphlpapi.h needs both.
#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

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
  // "program files" has 13 characters, so for C:\Program Files the tail starts at index 3. The
  // 32-bit folder would not pass: the last 13 characters of "Program Files (x86)" are "m Files
  // (x86)".
  EXPECT_TRUE(samePath(folder.substr(folder.size() - 13), "program files")) << folder;
}

TEST(InstallLocation, ComparesPathsWithoutRegardToCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Only case is ignored: a trailing backslash or one missing letter makes the paths differ. The
  // last pair is UTF-8, C3 84 for a capital A umlaut and C3 A4 for the small one, so folding ASCII
  // letters alone would fail it.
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
  // Both sides are optionals, so an empty result for the running process fails here too. Process 0
  // below is the idle process, which has no image file to name.
  EXPECT_EQ(processImagePath(static_cast<int>(::GetCurrentProcessId())), self);
  EXPECT_FALSE(resolvedPath(*self + ".missing"));
  EXPECT_FALSE(processImagePath(0));
}

// A security descriptor made from its string form, freed when it goes.
struct Descriptor {
  explicit Descriptor(const std::wstring& text) {
    // The conversion allocates the descriptor, which is why the destructor uses LocalFree. A
    // constructor can't use ASSERT, so after a failure the pointer stays null and the tests check
    // for that before relying on it.
    EXPECT_TRUE(
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << win::narrow(text);
  }
  ~Descriptor() { ::LocalFree(descriptor); }
  // The list points into the descriptor and is valid only while this object lives. Null comes back
  // when there is no descriptor, when it has no access list, and when its list is a NULL one.
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    if (descriptor != nullptr) ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    return list;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// SDDL has no two-letter alias for this account, unlike SY or BA, so its SID is spelled out.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(InstallLocation, TakesAnAccessListOnlyWhenNobodyButTheAdministratorsMayWrite) {
  using win::Guarded;
  struct Case {
    std::wstring dacl;
    bool taken;
    Guarded guarded = Guarded::Whole;
  };
  // Full access for the three accounts that count as administrators. Most cases add one entry to
  // this base, so that entry alone decides the result.
  const std::wstring admins = L"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(kTrustedInstaller) + L")";
  // A stock drive root: every signed-in user may make folders in it (LC is
  // 0x4, add a folder), and gets more on what is made there.
  const std::wstring root =
      L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;LC;;;AU)"
      L"(A;OICIIO;SDGXGWGR;;;AU)";
  // Bare "D:P" is an empty list, which grants nobody anything, unlike a NULL list. The drive root
  // shows the two modes apart: its LC entry for AU applies to the folder itself and fails Whole,
  // but adding a folder is allowed under Entries, and the second AU entry is inherit-only (IO). GW
  // is refused even under Entries, although 0x2, 0x4, 0x10 and 0x100, the file rights it maps to,
  // are accepted there one by one.
  const std::vector<Case> cases = {
      {L"D:P" + admins, true},
      {L"D:P" + admins + L"(A;;0x1200a9;;;BU)(A;;GRGX;;;WD)", true},      // reading and running
      {L"D:P" + admins + L"(A;OICIIO;GA;;;CO)(A;OICIIO;GA;;;BU)", true},  // for children only
      {L"D:P" + admins + L"(D;;FA;;;WD)", true},                          // a denial
      {L"D:P", true},
      {L"D:P" + admins + L"(A;;FW;;;WD)", false},     // Everyone
      {L"D:P" + admins + L"(A;;0x2;;;BU)", false},    // write data / add a file
      {L"D:P" + admins + L"(A;;0x4;;;BU)", false},    // append / add a folder
      {L"D:P" + admins + L"(A;;0x10;;;BU)", false},   // extended attributes
      {L"D:P" + admins + L"(A;;0x40;;;BU)", false},   // delete a child
      {L"D:P" + admins + L"(A;;0x100;;;BU)", false},  // attributes
      {L"D:P" + admins + L"(A;;SD;;;BU)", false},
      {L"D:P" + admins + L"(A;;WD;;;BU)", false},
      {L"D:P" + admins + L"(A;;WO;;;BU)", false},
      {L"D:P" + admins + L"(A;;GW;;;BU)", false},
      {L"D:P" + admins + L"(A;;GA;;;BU)", false},
      {L"D:P" + admins + L"(A;;FA;;;S-1-5-21-1-2-3-1001)", false},  // a user
      {L"D:P(A;;FA;;;BU)" + admins, false},                         // first in the list
      // Above the folder of the installed files only replacing, renaming
      // or deleting what is there, and changing the rules, count.
      {root, true, Guarded::Entries},
      {root, false, Guarded::Whole},
      {L"D:P" + admins + L"(A;;0x2;;;BU)", true, Guarded::Entries},
      {L"D:P" + admins + L"(A;;0x4;;;BU)", true, Guarded::Entries},
      {L"D:P" + admins + L"(A;;0x110;;;BU)", true, Guarded::Entries},  // attributes, extended attributes
      {L"D:P" + admins + L"(A;;0x40;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;SD;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;WD;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;WO;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;GW;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;GA;;;BU)", false, Guarded::Entries},
      {L"D:P" + admins + L"(A;;FA;;;S-1-5-21-1-2-3-1001)", false, Guarded::Entries},
  };
  for (const Case& c : cases) {
    Descriptor descriptor(c.dacl);
    ASSERT_NE(descriptor.dacl(), nullptr) << win::narrow(c.dacl);
    EXPECT_EQ(win::onlyAdministratorsMayWrite(descriptor.dacl(), c.guarded), c.taken)
        << win::narrow(c.dacl) << (c.guarded == Guarded::Whole ? " wholly" : " its entries");
  }
  // A NULL access list lets everyone do everything.
  EXPECT_FALSE(win::onlyAdministratorsMayWrite(static_cast<const ACL*>(nullptr)));
  EXPECT_FALSE(win::onlyAdministratorsMayWrite(static_cast<const ACL*>(nullptr), Guarded::Entries));
}

TEST(InstallLocation, TakesOnlyAnOwnerAmongTheAdministrators) {
  // Whoever owns a file or folder may rewrite its access list.
  struct Case {
    std::wstring descriptor;
    bool taken;
  };
  const std::wstring dacl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
  // Owner and list must both pass. A good list does not make up for owner BU, and in the last case
  // owner BA does not make up for full access given to BU.
  const std::vector<Case> cases = {
      {L"O:SY" + dacl, true},
      {L"O:BA" + dacl, true},
      {L"O:" + std::wstring(kTrustedInstaller) + dacl, true},
      {L"O:BU" + dacl, false},
      {L"O:S-1-5-21-1-2-3-1001" + dacl, false},  // a user
      {L"O:AU" + dacl, false},
      {dacl, false},     // no owner
      {L"O:BA", false},  // no access list
      {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BU)", false},
  };
  for (const Case& c : cases) {
    // The owner rule does not depend on the mode, so each case must give the same answer for both.
    for (win::Guarded guarded : {win::Guarded::Whole, win::Guarded::Entries}) {
      Descriptor descriptor(c.descriptor);
      // Only the descriptor is required here, not its list, because "O:BA" rightly has none and
      // must still reach the check.
      ASSERT_NE(descriptor.descriptor, nullptr) << win::narrow(c.descriptor);
      EXPECT_EQ(win::onlyAdministratorsMayChange(descriptor.descriptor, guarded), c.taken) << win::narrow(c.descriptor);
    }
  }
}

TEST(InstallLocation, GuardsTheFileAndItsFolderWhollyAndTheFoldersAboveByTheirEntries) {
  using win::Guarded;
  // The order is part of the result: from the file up to the drive root. Only the first two links
  // are Whole; for this path the other three are Entries.
  const auto chain = win::guardedChain(LR"(C:\Program Files\KaloZuna\runtime\kalo-tunnel.exe)");
  const std::vector<std::pair<std::wstring, Guarded>> expected = {
      {LR"(C:\Program Files\KaloZuna\runtime\kalo-tunnel.exe)", Guarded::Whole},
      {LR"(C:\Program Files\KaloZuna\runtime)", Guarded::Whole},
      {LR"(C:\Program Files\KaloZuna)", Guarded::Entries},
      {LR"(C:\Program Files)", Guarded::Entries},
      {LR"(C:\)", Guarded::Entries},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(chain.size(), expected.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].first.wstring(), expected[i].first) << i;
    EXPECT_EQ(chain[i].second, expected[i].second) << i;
  }
  // A relative path leads up to no drive root, so the chain is empty rather than partial.
  EXPECT_TRUE(win::guardedChain(LR"(KaloZuna\runtime\kalo-tunnel.exe)").empty());
}

// A file of this test in the temporary folder, gone with this object.
struct TemporaryFile {
  TemporaryFile() {
    wchar_t folder[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, folder);
    // GetTempPathW ends its result with a backslash, so the name is appended directly. The process
    // id keeps parallel runs apart, but two of these objects in one process would share a file.
    path = std::wstring(folder) + L"kalo-dacl-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    EXPECT_NE(file.native(), INVALID_HANDLE_VALUE);
    // INVALID_HANDLE_VALUE is not null, so it is taken out of the wrapper before the wrapper is
    // destroyed.
    if (file.native() == INVALID_HANDLE_VALUE) file.release();
  }
  ~TemporaryFile() { ::DeleteFileW(path.c_str()); }
  // Gives the file the owner and access list of `wanted` (a descriptor's
  // string form, owner first) and returns the ones it has then.
  std::wstring protect(const std::wstring& wanted) const {
    Descriptor descriptor(wanted);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // The protected flag keeps entries of the temporary folder from being inherited into the list
    // under test.
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    // A string without "O:" gives a descriptor whose owner is null although the call succeeds. The
    // owner is then left out of the parts to set, and the file keeps the one it has.
    if (descriptor.descriptor != nullptr && ::GetSecurityDescriptorOwner(descriptor.descriptor, &owner, &defaulted) &&
        owner != nullptr) {
      parts |= OWNER_SECURITY_INFORMATION;
    }
    // The owner and list passed here point into `descriptor`, which therefore has to live until
    // the call returns.
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, parts, owner, nullptr,
                                              descriptor.dacl(), nullptr);
    EXPECT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    PSECURITY_DESCRIPTOR now = nullptr;
    const SECURITY_INFORMATION read = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // Reads the file again instead of returning `wanted`, so the caller can see what the system
    // really stored. A failed read gives an empty string, which matches no expected text.
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, read, nullptr, nullptr, nullptr, nullptr, &now) !=
        ERROR_SUCCESS) {
      return {};
    }
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(now, SDDL_REVISION_1, read, &text, nullptr);
    std::wstring result = text != nullptr ? text : L"";
    ::LocalFree(text);
    ::LocalFree(now);
    return result;
  }
  std::wstring path;
};

TEST(InstallLocation, RefusesAFileEveryoneMayWrite) {
  TemporaryFile file;
  // FRFW gives Everyone reading and writing, so the list alone is enough for a refusal, whoever
  // owns the file. The result of protect() is not needed for that reason.
  file.protect(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;WD)");
  EXPECT_FALSE(win::onlyAdministratorsMayChange(file.path, win::Guarded::Whole));
  EXPECT_FALSE(onlyAdministratorsCanChange(win::narrow(file.path)));
  // A file whose security can't be read counts as refused, not as unguarded.
  EXPECT_FALSE(win::onlyAdministratorsMayChange(file.path + L".missing", win::Guarded::Whole));
}

TEST(InstallLocation, TakesAFileOnlyTheAdministratorsMayWrite) {
  TemporaryFile file;
  const std::wstring wanted = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)";
  const std::wstring now = file.protect(wanted);
  // PAI is the same protected list with the auto-inherited flag, which the system may add when it
  // stores the list. A different result skips only under Wine; elsewhere the check below still
  // runs and decides.
  if (now != wanted && now != L"O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)" && testing_support::underWine()) {
    GTEST_SKIP() << "Wine derives a file's owner and access list from its Unix owner and mode: the Wine user "
                    "owns it and keeps full access: "
                 << win::narrow(now);
  }
  EXPECT_TRUE(win::onlyAdministratorsMayChange(file.path, win::Guarded::Whole)) << win::narrow(now);
}

TEST(RandomBytes, ComeFromTheSystemSource) {
  std::optional<std::string> a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equality means a broken
  // source.
  EXPECT_NE(*a, *b);
  // Asking for nothing succeeds with an empty string; an empty optional would compare unequal and
  // fail.
  EXPECT_EQ(randomBytes(0), std::string());
}

TEST(NetworkAdapter, FindsNoAdapterThatIsNotThere) {
  EXPECT_FALSE(interfaceUpWithAddress("kalozuna0", "10.67.0.1"));
  // Text that can't be parsed as an address gives a plain false, not an error.
  EXPECT_FALSE(interfaceUpWithAddress("kalozuna0", "not an address"));
}

// The friendly name of the adapter that holds 127.0.0.1, as the system
// lists it; empty when none does.
std::string loopbackAdapterName() {
  // The list is fetched in one try with 64 KiB. If it needs more, the call fails, the name comes
  // back empty and the calling test skips.
  ULONG size = 64 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (::GetAdaptersAddresses(AF_INET, 0, nullptr, adapters, &size) != NO_ERROR) return {};
  for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const auto* address = reinterpret_cast<const SOCKADDR_IN*>(unicast->Address.lpSockaddr);
      // The socket address is in network byte order while INADDR_LOOPBACK is a host-order
      // constant, hence htonl.
      if (address->sin_family == AF_INET && address->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        // The name lies inside `buffer`, so it is converted to a string of its own before the
        // buffer is freed.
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
  // One full match, then a wrong address and a wrong name in turn, so a lookup that ignored either
  // argument would fail.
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
  // Exit code 7 can only be seen if the arguments arrived as two separate words and the returned
  // handle belongs to the child itself.
  EXPECT_EQ(waitForChild(std::get<Process>(launched)), 7);
}

TEST(Elevation, AnInterruptedElevatorStartsNothing) {
  auto elevator = systemElevator();
  // The interrupt comes before the launch and must still hold when the launch begins.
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
        // A promise can be set only once, so this elevator is good for a single launch.
        prompt->shown.set_value();
        answered.wait();
        // Differs from the text of an interrupted launch, so the last check can tell which of the
        // two ended the wait.
        return ElevationFailure{"answered"};
      });
  auto launched = std::async(std::launch::async, [&] { return elevator->launch("program", {}, "folder"); });
  // Answered at the end in any case, so that a launch that missed the
  // interrupt still returns and the test ends.
  struct Answer {
    // Declared after `launched`, so it is destroyed first. The future from std::async blocks in
    // its destructor until the thread ends; were the order reversed, a failed ASSERT could hang
    // there with the prompt still unanswered.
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
