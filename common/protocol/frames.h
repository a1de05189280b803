#pragma once

#include "common/protocol/traffic_frame.h"

#include <string>
#include <string_view>

// The frames the engine writes, one JSON object and LF per line. Maps are
// written with their keys in sorted order, so an error frame puts "reason"
// before "state".
namespace kalo::protocol {

namespace state {
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kTraffic = "traffic";
inline constexpr std::string_view kDisconnected = "disconnected";
}  // namespace state

// Reason codes of error frames.
namespace reason {
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kCoreStopped = "core_stopped";
inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kCoreStart = "core_start";
inline constexpr std::string_view kAdapterBusy = "adapter_busy";
inline constexpr std::string_view kCoreLaunch = "core_launch";
inline constexpr std::string_view kAdapterTimeout = "adapter_timeout";
inline constexpr std::string_view kCoreExit = "core_exit";
inline constexpr std::string_view kCoreDns = "core_dns";
inline constexpr std::string_view kCoreAddress = "core_address";
inline constexpr std::string_view kCoreRoute = "core_route";
inline constexpr std::string_view kCoreOutbound = "core_outbound";
inline constexpr std::string_view kCoreTun = "core_tun";
inline constexpr std::string_view kCorePort = "core_port";
inline constexpr std::string_view kCoreGeodata = "core_geodata";
inline constexpr std::string_view kCoreDenied = "core_denied";
inline constexpr std::string_view kCoreConfig = "core_config";
}  // namespace reason

// {"state":<state>} and LF.
std::string stateFrame(std::string_view state);
// {"reason":<reason>,"state":"error"} and LF.
std::string errorFrame(std::string_view reason);
// {"state":"traffic","stats":<frame>} and LF.
std::string trafficFrameLine(const TrafficFrame& frame);

}  // namespace kalo::protocol
