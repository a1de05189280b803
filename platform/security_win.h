#pragma once

// Security identities and access lists of the Windows implementations. Only
// *_win.cpp files and the Windows tests include this header. It names no
// Windows type: a HANDLE and a security descriptor are pointers, an access
// list is the ACL structure (struct _ACL).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _ACL;

namespace kalo::platform::win {

// A SID held in a buffer of its own.
using SidBytes = std::vector<unsigned char>;

// The user SID of `process`'s token; nothing when the token cannot be read.
std::optional<SidBytes> processUser(void* process);

// How much of a file or folder only the administrators may change.
enum class Guarded {
  // Everything: its contents, its attributes, its entries, its place and
  // its rules. The installed files and the folder that holds them, where
  // one more file would be a DLL planted beside the program.
  Whole,
  // Its existing entries and its rules: nobody else may delete, rename or
  // replace what it holds, nor change its access list or owner. Adding a
  // file or a folder beside the fixed path is allowed (the drive root lets
  // every signed-in user make folders): it changes nothing the path leads
  // to. The folders above the one that holds the installed files.
  Entries,
};

// Whether `dacl`, the access list of a file or folder, lets nobody but
// LocalSystem, the Administrators and TrustedInstaller change what
// `guarded` names: no allow entry of anyone else that applies to the
// object itself grants one of its rights (Whole: writing or appending
// data, writing its attributes or extended attributes, deleting it or its
// children, changing its access list or owner, generic write and generic
// all; Entries: deleting it or its children, changing its access list or
// owner, generic write and generic all). A NULL access list grants everyone
// everything.
bool onlyAdministratorsMayWrite(const _ACL* dacl, Guarded guarded = Guarded::Whole);

// onlyAdministratorsMayWrite for the access list of `descriptor`, whose
// owner must also be LocalSystem, the Administrators or TrustedInstaller:
// an owner may always rewrite the access list. A descriptor without an
// owner or an access list is refused.
bool onlyAdministratorsMayChange(void* descriptor, Guarded guarded);

// onlyAdministratorsMayChange for the file or folder at `path`, its owner
// and access list read without following a link in its place; false when
// they cannot be read.
bool onlyAdministratorsMayChange(const std::wstring& path, Guarded guarded);

// The file or folder at `path` and every folder above it up to its root,
// each with what of it only the administrators may change: the file and
// the folder that holds it wholly, the folders above that their entries.
// Nothing for a path that is not absolute.
std::vector<std::pair<std::filesystem::path, Guarded>> guardedChain(const std::wstring& path);

}  // namespace kalo::platform::win
