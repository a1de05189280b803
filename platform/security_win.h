#pragma once

// Security identities and access lists of the Windows implementations. Only
// *_win.cpp files and the Windows tests include this header.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace kalo::platform::win {

// A SID held in a buffer of its own.
using SidBytes = std::vector<unsigned char>;

// The user SID of `process`'s token; nothing when the token cannot be read.
std::optional<SidBytes> processUser(HANDLE process);

// Whether `dacl`, the access list of a file or folder, lets nobody but
// LocalSystem, the Administrators and TrustedInstaller change it: no allow
// entry of anyone else that applies to the object itself grants writing or
// appending data, writing its attributes or extended attributes, deleting
// it or its children, or changing its access list or owner (generic write
// and generic all included). A NULL access list grants everyone everything.
bool onlyAdministratorsMayWrite(const ACL* dacl);

// onlyAdministratorsMayWrite for the access list of the file or folder at
// `path`, read without following a link in its place; false when it
// cannot be read.
bool onlyAdministratorsMayWrite(const std::wstring& path);

}  // namespace kalo::platform::win
