#include "platform/security_win.h"

#include "platform/handle.h"

#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <array>

namespace kalo::platform::win {
namespace {

// The rights that delete, rename or replace a file or folder or what it
// holds, or change who may do so.
constexpr ACCESS_MASK kEntryRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Those and the rights that change its contents or attributes or add to it.
constexpr ACCESS_MASK kWriteRights =
    kEntryRights | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

ACCESS_MASK rightsOf(Guarded guarded) { return guarded == Guarded::Whole ? kWriteRights : kEntryRights; }

// The service identity that owns the system's own files.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::optional<SidBytes> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  SidBytes sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return std::nullopt;
  sid.resize(size);
  return sid;
}

std::optional<SidBytes> sidFromText(const wchar_t* text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(text, &sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  SidBytes copy(bytes, bytes + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return copy;
}

// LocalSystem, the Administrators and TrustedInstaller; empty when the
// system cannot name one of them (then nobody counts as one).
const std::vector<SidBytes>& administrators() {
  static const std::vector<SidBytes> sids = [] {
    std::array<std::optional<SidBytes>, 3> known{
        wellKnownSid(WinLocalSystemSid), wellKnownSid(WinBuiltinAdministratorsSid), sidFromText(kTrustedInstaller)};
    std::vector<SidBytes> all;
    for (auto& sid : known) {
      if (!sid) return std::vector<SidBytes>{};
      all.push_back(std::move(*sid));
    }
    return all;
  }();
  return sids;
}

bool isAdministrator(PSID sid) {
  for (const SidBytes& known : administrators()) {
    if (::EqualSid(sid, const_cast<unsigned char*>(known.data()))) return true;
  }
  return false;
}

}  // namespace

std::optional<SidBytes> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  const Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return SidBytes(bytes, bytes + ::GetLengthSid(sid));
}

bool onlyAdministratorsMayWrite(const ACL* dacl, Guarded guarded) {
  if (dacl == nullptr) return false;
  const ACCESS_MASK refused = rightsOf(guarded);
  ACL* list = const_cast<ACL*>(dacl);
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!::GetAce(list, index, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries that only pass to children are checked on the children.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The two share their layout: header, mask, SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & refused) != 0 && !isAdministrator(&allowed->SidStart)) return false;
        break;
      }
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Whoever these name, writing they grant is not the administrators' alone.
        if ((static_cast<ACCESS_ALLOWED_ACE*>(entry)->Mask & refused) != 0) return false;
        break;
      default:  // denials take rights away
        break;
    }
  }
  return true;
}

bool onlyAdministratorsMayChange(PSECURITY_DESCRIPTOR descriptor, Guarded guarded) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (descriptor == nullptr || !::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr ||
      !isAdministrator(owner)) {
    return false;
  }
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return false;
  return onlyAdministratorsMayWrite(dacl, guarded);
}

bool onlyAdministratorsMayChange(const std::wstring& path, Guarded guarded) {
  Handle file(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.native() == INVALID_HANDLE_VALUE) {
    file.release();
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file.native(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool only = onlyAdministratorsMayChange(descriptor, guarded);
  ::LocalFree(descriptor);
  return only;
}

std::vector<std::pair<std::filesystem::path, Guarded>> guardedChain(const std::wstring& path) {
  std::vector<std::pair<std::filesystem::path, Guarded>> chain;
  std::filesystem::path at(path);
  if (!at.is_absolute()) return chain;
  while (true) {
    chain.emplace_back(at, chain.size() < 2 ? Guarded::Whole : Guarded::Entries);
    if (at == at.root_path()) return chain;
    at = at.parent_path();
  }
}

}  // namespace kalo::platform::win
