#pragma once

#include <optional>
#include <string>

namespace kalo::platform {

// The folder that programs are installed under, fixed when this program is
// built (the analogue of Program Files); never taken from the environment.
std::string programFilesFolder();

// The running program's own executable, as the kernel names it.
std::optional<std::string> ownExecutablePath();

// The executable of process `pid`, as the kernel names it.
std::optional<std::string> processImagePath(int pid);

// `path` with every symbolic link resolved; nothing when it does not exist.
std::optional<std::string> resolvedPath(const std::string& path);

// True when `a` and `b` name the same path as the system compares file
// names: byte for byte here, without regard to letter case on Windows.
bool samePath(const std::string& a, const std::string& b);

// True when `path` and every folder above it are owned by root, writable by
// nobody else, and none of them is a symbolic link: only an administrator
// can have put the file there. On Windows each must be owned by LocalSystem,
// the Administrators or TrustedInstaller, and their access lists must let
// nobody else change the file or the folder holding it, nor delete, rename
// or replace anything in the folders above (where others may add entries).
bool onlyAdministratorsCanChange(const std::string& path);

}  // namespace kalo::platform
