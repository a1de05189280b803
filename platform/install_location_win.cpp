#include "platform/install_location.h"

#include "platform/handle.h"
#include "platform/security_win.h"
#include "platform/text_win.h"

#include <windows.h>
// windows.h first: these need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

namespace kalo::platform {
namespace {

// Paths of the system's image queries fit this many UTF-16 units.
constexpr DWORD kPathUnits = 32768;

// A path as GetFinalPathNameByHandleW gives it, without its "\\?\" prefix.
std::string withoutLongPrefix(std::wstring path) {
  if (path.rfind(LR"(\\?\UNC\)", 0) == 0) return win::narrow(LR"(\\)" + path.substr(8));
  if (path.rfind(LR"(\\?\)", 0) == 0) return win::narrow(path.substr(4));
  return win::narrow(path);
}

}  // namespace

// The Program Files known folder with its default flags; empty when the
// system cannot say (an empty root matches no installed path).
std::string programFilesFolder() {
  PWSTR folder = nullptr;
  std::string path;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder))) path = win::narrow(folder);
  ::CoTaskMemFree(folder);
  return path;
}

std::optional<std::string> ownExecutablePath() {
  std::vector<wchar_t> buffer(kPathUnits);
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), kPathUnits);
  if (length == 0 || length >= kPathUnits) return std::nullopt;
  return win::narrow(std::wstring_view(buffer.data(), length));
}

std::optional<std::string> processImagePath(int pid) {
  if (pid <= 0) return std::nullopt;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  std::vector<wchar_t> buffer(kPathUnits);
  DWORD length = kPathUnits;
  if (!::QueryFullProcessImageNameW(process.native(), 0, buffer.data(), &length)) return std::nullopt;
  return win::narrow(std::wstring_view(buffer.data(), length));
}

// Every symbolic link and junction resolved, as the file system itself
// follows them on open.
std::optional<std::string> resolvedPath(const std::string& path) {
  Handle file(::CreateFileW(win::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.native() == INVALID_HANDLE_VALUE) {
    file.release();
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(kPathUnits);
  const DWORD length =
      ::GetFinalPathNameByHandleW(file.native(), buffer.data(), kPathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kPathUnits) return std::nullopt;
  return withoutLongPrefix(std::wstring(buffer.data(), length));
}

// Neither the file nor any folder above it may be a link or junction that
// could lead elsewhere, each must be owned by LocalSystem, the
// Administrators or TrustedInstaller, and the access list of each must let
// nobody else change the file or its folder, nor the entries of the
// folders above (guardedChain).
bool onlyAdministratorsCanChange(const std::string& path) {
  const auto chain = win::guardedChain(win::widen(path));
  if (chain.empty()) return false;
  for (const auto& [at, guarded] : chain) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if (!win::onlyAdministratorsMayChange(at.wstring(), guarded)) return false;
  }
  return true;
}

bool samePath(const std::string& a, const std::string& b) {
  const std::wstring wideA = win::widen(a), wideB = win::widen(b);
  return ::CompareStringOrdinal(wideA.c_str(), static_cast<int>(wideA.size()), wideB.c_str(),
                                static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace kalo::platform
