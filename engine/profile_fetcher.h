#pragma once

#include "common/protocol/request.h"
#include "engine/clock.h"
#include "engine/context.h"

#include <optional>
#include <string>
#include <variant>

namespace kalo::engine {

// A fetched and rewritten profile: the core configuration and its expiry.
struct FetchedProfile {
  std::string configuration;
  std::optional<WallTime> expiry;
};

struct FetchFailure {
  bool accessDenied = false;  // the service refused the credentials
  std::string message;        // internal text; never reaches a frame
};

using FetchResult = std::variant<FetchedProfile, FetchFailure>;

// The profile fetch behind the connection loop. fetch() blocks and must give
// up promptly once `ctx` ends (cancelled or past its deadline).
class ProfileFetcher {
 public:
  virtual ~ProfileFetcher() = default;
  virtual FetchResult fetch(Context& ctx, const protocol::ProfileRequest& request) = 0;
};

}  // namespace kalo::engine
