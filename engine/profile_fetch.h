#pragma once

#include "engine/api_origins.h"
#include "engine/profile_fetcher.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kalo::engine {

inline constexpr std::size_t kProfileBodyLimit = 8'388'608;
inline constexpr std::chrono::seconds kApiRequestLimit{15};

// Reads the expiry from a Subscription-Userinfo value: the "expire" item in
// seconds since the epoch, 0 for none. An error text on a malformed value.
std::variant<std::optional<WallTime>, std::string> expiryHeader(std::string_view header);

// Fetches the connection profile for a request from the service's API and
// rewrites it into the core configuration.
class ProfileClient final : public ProfileFetcher {
 public:
  explicit ProfileClient(OriginTransport transport) : transport_(std::move(transport)) {}
  FetchResult fetch(Context& ctx, const protocol::ProfileRequest& request) override;

 private:
  OriginTransport transport_;
};

}  // namespace kalo::engine
