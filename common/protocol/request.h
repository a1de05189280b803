#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The request record that the app writes to the engine, one JSON object per
// line. The engine runs elevated, so the decoder is strict: anything it does
// not understand refuses the line.
namespace kalo::protocol {

// A request line with its line end must fit in this many bytes.
inline constexpr std::size_t kMaxRequestLineBytes = 81920;
inline constexpr std::size_t kMaxTokenBytes = 8192;
inline constexpr std::size_t kMaxContainerTicketBytes = 65536;
inline constexpr std::size_t kMaxLoadHints = 4;
inline constexpr std::size_t kMaxLoadProbeHints = 32;
inline constexpr std::int64_t kMaxBitsPerSecond = 100'000'000'000;

// The engine uses a hint only while its `until` lies ahead of the moment the
// line is read, by at most the hint's window; the app predicts the engine's
// restart decision with the same rule.
inline constexpr std::int64_t kLoadHintWindowSeconds = 21720;  // 6 h 2 min
inline constexpr std::int64_t kProbeHintWindowSeconds = 1020;  // 17 min
constexpr bool inHintWindow(std::int64_t until, std::int64_t now, std::int64_t window) {
  return now < until && until - now <= window;
}

// A learned load hint for one route.
struct LoadHint {
  std::string revision;        // route revision the hint belongs to
  std::string networkContext;  // network the hint was learned on
  std::string routeId;
  std::int64_t until = 0;  // seconds since the epoch
  std::int64_t bps = 0;
  std::string direction;  // "up" or "down"

  bool valid() const;
  bool operator==(const LoadHint&) const = default;
};

// A hint to probe one route against another.
struct LoadProbeHint {
  std::string fromId;
  std::string routeId;
  std::string revision;
  std::int64_t until = 0;  // seconds since the epoch
  std::string direction;   // "down" or "up"
  std::string network;     // "wifi", "cellular", "ethernet" or "other"

  bool valid() const;
  bool operator==(const LoadProbeHint&) const = default;
};

struct ProfileRequest {
  std::string token;            // the user's access token
  std::string containerTicket;  // route-container ticket, empty for none
  bool adaptive = false;
  std::string preferredRoute;  // route id, empty for none
  std::vector<LoadHint> loadHints;
  std::vector<LoadProbeHint> loadProbeHints;

  bool operator==(const ProfileRequest&) const = default;
};

// Why a line was refused, in the order the checks run.
enum class RequestRefusal {
  LineTooLong,
  Decode,             // not one JSON object of the request's keys and types
  Token,              // missing, too long or not of the three-part form
  TooManyHints,       // more than 4 load hints or 32 probe hints
  HintsNeedAdaptive,  // hints given without adaptive mode
  PreferredRoute,     // malformed, or given without adaptive mode
  ContainerTicket,    // malformed, or given with a preferred route
  LoadHint,           // a load hint breaks its rules
  LoadProbeHint,      // a probe hint breaks its rules
};

// A short English text for internal errors; it never leaves the process.
std::string_view describe(RequestRefusal refusal);

using RequestParse = std::variant<ProfileRequest, RequestRefusal>;

// Decodes and checks one request line, given without its line end. The
// reader that splits lines enforces kMaxRequestLineBytes with the actual line
// end (LF or CR LF); a line that could not fit even with a bare LF is
// refused here as well.
RequestParse parseRequest(std::string_view line);

// The ticket is well formed, no preferred route is set, and hints come only
// with adaptive mode.
bool validContainerRequest(const ProfileRequest& request);

}  // namespace kalo::protocol
