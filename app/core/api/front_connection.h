#pragma once

#include "app/core/api/http_connection.h"

#include <memory>

namespace kalo::app {

inline constexpr char kUnrecognizedOrigin[] = "Unrecognized API origin";
inline constexpr char kMissingOwnershipMarker[] = "API origin certificate is missing its ownership marker";

// A connection pool for the front hosts only, always direct. Before any
// request byte goes out, the front host's verified certificate must list
// the origin name the front host serves among its DNS names. `routing` is
// for tests only.
std::unique_ptr<HttpConnection> reserveApiHttpClient(const http::TestRouting* routing = nullptr);

}  // namespace kalo::app
