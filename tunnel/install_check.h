#pragma once

#include "tunnel/failure.h"

#include <string>
#include <variant>

namespace kalo::tunnel {

inline constexpr std::string_view kProductFolder = "KaloZuna";
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kTunnelProgram = "kalo-tunnel";
inline constexpr std::string_view kEngineProgram = "kalo-engine";

// The expected path of this program under `programFiles`, provided that
// `ownExecutable` (the running image, as the kernel names it) is exactly
// that file, the engine beside it is a real file and not a link, and only
// administrators can change either of them or any folder above them.
std::variant<std::string, Failure> checkInstall(const std::string& programFiles, const std::string& ownExecutable);

// checkInstall for the running program and the built-in install folder.
std::variant<std::string, Failure> installed();

// The engine beside the installed program at `installedPath`.
std::string enginePathBeside(const std::string& installedPath);

}  // namespace kalo::tunnel
