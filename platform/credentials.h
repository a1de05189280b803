#pragma once

#include <optional>

namespace kalo::platform {

// This process's own id.
int ownProcessId();

// The process that started this one, as the kernel sees it now: once that
// process has ended, another one (the system's reaper) takes its place.
int parentProcessId();

// The user an elevated process acts for: the one the elevation tool names
// (PKEXEC_UID), else the real user of this process. Nothing when the
// tool's value is malformed.
std::optional<unsigned> elevatingUser();

}  // namespace kalo::platform
