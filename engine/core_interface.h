#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

// What the engine passes to the proxy core and relies on from it.
namespace kalo::engine::core_interface {

// The core's program file, in the engine's own folder.
#ifdef _WIN32
inline constexpr std::string_view kProgramName = "xray.exe";
#else
inline constexpr std::string_view kProgramName = "xray";
#endif

// The core runs with the engine's folder as its working directory, in a new
// process group of its own (so a console break reaches it and not the
// engine), with no window.

// Arguments after the program name: run with a JSON configuration read from
// standard input.
inline constexpr std::array<std::string_view, 5> kArguments{"run", "-format", "json", "-config", "stdin:"};

// Environment, and nothing else: the platform's fixed system entries, then
// the folder with the core's data files ("geoip.dat", "geosite.dat") and the
// switch that turns on statistics lines.
inline constexpr std::string_view kAssetFolderVariable = "XRAY_LOCATION_ASSET";
inline constexpr std::string_view kStatsStreamVariable = "KALO_APP_STATS_STREAM";
inline constexpr std::string_view kStatsStreamOn = "1";

// A statistics line: this prefix, one statistics object and LF, at most
// kStatsLineMaxBytes in all.
inline constexpr std::string_view kStatsLinePrefix = "@kalo-stats ";
inline constexpr std::size_t kStatsLineMaxBytes = 131072;

// Readiness: the adapter is up with its first gateway address at
// kReadyPolls consecutive polls, within kReadyLimit of the launch.
inline constexpr std::string_view kAdapterName = "kalozuna0";
inline constexpr std::string_view kAdapterAddress = "10.67.0.1";
inline constexpr std::chrono::milliseconds kReadyPollInterval{130};
inline constexpr int kReadyPolls = 2;
inline constexpr std::chrono::seconds kReadyLimit{18};

// Stop: a console break to the core's process group, then a kill when the
// core is still running after this long.
inline constexpr std::chrono::seconds kStopGrace{5};

}  // namespace kalo::engine::core_interface
