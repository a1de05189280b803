/*
 * Turns a profile request into an HTTPS call and its answer into a core configuration with an
 * optional expiry. The request fields are checked first, then one round trip runs under a derived
 * context that carries the time limit. The status is judged before the body, the expiry header
 * before the configuration, and the first problem ends the fetch with a short message.
 */
#include "engine/profile_fetch.h"

#include "common/protocol/formats.h"
#include "common/text.h"
#include "engine/tun_config.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace kalo::engine {
namespace {

constexpr std::int64_t kLatestExpiry = 253402300799;  // 9999-12-31 23:59:59 UTC

const char* const kPlainCapabilities = "route-info-v1";
const char* const kAdaptiveCapabilities = "awg31-v1, ss-v1, route-info-v1, load-v1";
const char* const kContainerCapabilities = "containers-v1, route-info-v1, ss-v1, sticky-auto-v1";
// Starts with a comma because it is appended to the container list above.
const char* const kAdaptiveContainerExtra = ", awg31-v1, container-load-v1";

// The flag separates a refusal by the service from other failures; fetch() sets it just for 401,
// 403 and a 409 without a ticket.
FetchFailure failed(std::string message, bool accessDenied = false) {
  return FetchFailure{accessDenied, std::move(message)};
}

// Accepts a leading plus, which from_chars does not, and requires the whole text to be a number:
// "+12" gives 12, while "12x" and empty text give nothing.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

http::Request profileRequestFor(const protocol::ProfileRequest& request, const std::string& apiHost) {
  http::Request out;
  out.headers = {{"Authorization", "Bearer " + request.token}, {"Accept", "application/json"}};
  out.maxBodyBytes = kProfileBodyLimit;
  out.timeout = kApiRequestLimit;
  // A ticket selects the container endpoint; the preferred route is sent only on the plain GET,
  // and there only for adaptive requests.
  if (!request.containerTicket.empty()) {
    out.method = "POST";
    out.url = "https://" + apiHost + "/v1/subscription/auto/container/profile";
    out.body = nlohmann::json{{"ticket", request.containerTicket}}.dump();
    std::string capabilities = kContainerCapabilities;
    if (request.adaptive) capabilities += kAdaptiveContainerExtra;
    out.headers.push_back({"X-KALO-Auto-Capabilities", capabilities});
    out.headers.push_back({"Content-Type", "application/json"});
  } else {
    out.method = "GET";
    out.url = "https://" + apiHost + "/v1/subscription/auto";
    out.headers.push_back({"X-KALO-Auto-Capabilities", request.adaptive ? kAdaptiveCapabilities : kPlainCapabilities});
    if (request.adaptive && !request.preferredRoute.empty()) {
      out.headers.push_back({"X-KALO-Preferred-Route", request.preferredRoute});
    }
  }
  return out;
}

}  // namespace

// Walks the items between semicolons and stops at the first "expire". For "upload=1;
// expire=1700000000" the first pass skips "upload" and the second returns that time. Blanks around
// names and values are ignored.
std::variant<std::optional<WallTime>, std::string> expiryHeader(std::string_view header) {
  std::string_view rest = header;
  while (true) {
    std::size_t semicolon = rest.find(';');
    std::string_view item = text::trimBlanks(rest.substr(0, semicolon));
    std::size_t eq = item.find('=');
    if (text::trimBlanks(item.substr(0, eq)) == "expire") {
      if (eq == std::string_view::npos) return std::string("invalid lease");
      std::optional<std::int64_t> seconds = parseInt64(text::trimBlanks(item.substr(eq + 1)));
      if (!seconds || *seconds < 0 || *seconds > kLatestExpiry) return std::string("invalid lease");
      // Zero means no expiry, which is a success and not an error.
      if (*seconds == 0) return std::optional<WallTime>();
      // The clock's range ends in 2262; later expiries are kept as its end.
      constexpr std::int64_t kClockEnd =
          std::chrono::duration_cast<std::chrono::seconds>(WallTime::max().time_since_epoch()).count() - 86400;
      // The cap lies one day, 86400 s, before the clock's maximum, so converting the seconds to
      // the clock's own unit stays in range.
      return std::optional<WallTime>(WallTime(std::chrono::seconds(std::min(*seconds, kClockEnd))));
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  // A blank header means no expiry, but one with other items and no "expire" is an error.
  if (text::trimBlanks(header).empty()) return std::optional<WallTime>();
  return std::string("missing expiry");
}

FetchResult ProfileClient::fetch(Context& ctx, const protocol::ProfileRequest& request) {
  // The elevated side re-checks what it sends on the user's behalf.
  if (request.token.size() > protocol::kMaxTokenBytes || !protocol::isTokenForm(request.token)) {
    return failed("invalid credential");
  }
  // A preferred route is valid only in an adaptive request, matching the condition under which the
  // header is sent.
  if (!request.preferredRoute.empty() && (!request.adaptive || !protocol::isHex24(request.preferredRoute))) {
    return failed("invalid credential");
  }
  if (!request.containerTicket.empty() && !protocol::validContainerRequest(request)) {
    return failed("invalid route ticket");
  }

  // One limit for host selection, connection, request and body.
  auto limited = ctx.derive(ctx.clock().now() + kApiRequestLimit);
  http::Result result = transport_.roundTrip(*limited, profileRequestFor(request, transport_.apiHost()));
  // An answer whose body could not be read still counts by its status; only
  // a 200 needs its body.
  const auto* transferError = std::get_if<http::Error>(&result);
  const long status = transferError ? transferError->status : std::get<http::Response>(result).status;
  // Status 0 means the transfer failed before any status was known.
  if (transferError && status == 0) return failed("service unavailable");
  const bool ticket = !request.containerTicket.empty();
  // Must come before the next check: with a ticket a 409 means the route choice is out of date,
  // without one it counts as denied access.
  if (status == 409 && ticket) return failed("route selection changed");
  if (status == 401 || status == 403 || status == 409) return failed("access denied", true);
  if (status != 200) return failed("service unavailable");
  // Only a 200 gets this far, so an error here means its body could not be read in full.
  if (transferError) return failed("invalid response");
  const http::Response& response = std::get<http::Response>(result);

  // A missing header is treated like a blank one and gives a profile without expiry.
  auto expiry = expiryHeader(response.header("Subscription-Userinfo").value_or(""));
  if (auto* error = std::get_if<std::string>(&expiry)) return failed(*error);

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().now().time_since_epoch()).count();
  TunConfig config = forTunnelWithHints(response.body, request.loadHints, request.loadProbeHints, now);
  if (auto* error = std::get_if<TunConfigError>(&config)) return failed(error->message);
  return FetchedProfile{std::move(std::get<std::string>(config)), std::get<std::optional<WallTime>>(expiry)};
}

}  // namespace kalo::engine
