#pragma once

#include "tunnel/failure.h"

#include <string>
#include <variant>

namespace kalo::tunnel {

inline constexpr std::string_view kProductFolder = "KaloZuna";
inline constexpr std::string_view kRuntimeFolder = "runtime";
#ifdef _WIN32
inline constexpr std::string_view kTunnelProgram = "kalo-tunnel.exe";
inline constexpr std::string_view kEngineProgram = "kalo-engine.exe";
// The proxy core, which the engine starts from its own folder.
inline constexpr std::string_view kCoreProgram = "xray.exe";
#else
inline constexpr std::string_view kTunnelProgram = "kalo-tunnel";
inline constexpr std::string_view kEngineProgram = "kalo-engine";
// The proxy core, which the engine starts from its own folder.
inline constexpr std::string_view kCoreProgram = "xray";
#endif

// The expected path of this program under `programFiles`, provided that
// `ownExecutable` (the running image, as the kernel names it) is exactly
// that file (paths compared as the system compares them), the engine and the proxy core beside it are real files and
// not links, and only administrators can change any of the three or any folder above them: each of them runs with
// administrator rights.
std::variant<std::string, Failure> checkInstall(const std::string& programFiles, const std::string& ownExecutable);

// checkInstall for the running program and the built-in install folder.
std::variant<std::string, Failure> installed();

// The engine beside the installed program at `installedPath`.
std::string enginePathBeside(const std::string& installedPath);

}  // namespace kalo::tunnel
