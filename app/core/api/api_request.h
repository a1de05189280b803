#pragma once

#include "app/core/async/cancel_token.h"
#include "common/http/http_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kalo::app {

// A point in time on the wall clock, in milliseconds since the epoch.
using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

// What the parts of the API client tell each other about one request. They
// travel with the request through every stage and into its repeats.
struct RequestExtras {
  // Sent unchanged on the origin chooser's one repeat; never repeated again.
  bool kaloApiRetry = false;
  // The adapter ends the transfer at this point as a receive time-out.
  std::optional<WallTime> kaloApiDeadline;
  // The address before the origin chooser aimed the request at a host.
  std::optional<QUrl> kaloApiOriginal;
  // True: a direct connection without keep-alive, and no tunnel repeat.
  std::optional<bool> kaloApiDirect;
  // The tunnel entry that carried the request (empty: none).
  std::optional<QString> kaloTunnel;
  bool kaloTunnelRepeated = false;
  // The account the request is made for: refresh and repeat only for it.
  std::optional<std::int64_t> accountId;
};

// The first value of a header, matched without regard to case.
std::optional<std::string> headerValue(const std::vector<http::Header>& headers, std::string_view name);
// An answer names a header more than once where the reader takes one value.
class RepeatedHeaderError : public std::runtime_error {
 public:
  explicit RepeatedHeaderError(std::string_view name);
};

// The one value of a header, matched without regard to case; none when
// absent; RepeatedHeaderError when the headers name it more than once.
std::optional<std::string> singleHeaderValue(const std::vector<http::Header>& headers, std::string_view name);
// The whole-seconds reading of a header value: optional sign and digits,
// surrounding blanks allowed; none when absent, of another form or beyond
// 64 bits.
std::optional<std::int64_t> headerInteger(const std::optional<std::string>& value);
// As headerInteger, but digits beyond 64 bits read as the largest integer.
std::optional<std::int64_t> headerIntegerSaturating(const std::optional<std::string>& value);
// Replaces every header of that name (any case) by one with `value`.
void setHeader(std::vector<http::Header>& headers, std::string_view name, std::string value);

// One request of the API client. A relative `url` ("/account") is resolved
// against the client's base address; time-outs left empty take the
// client's. Redirects are never followed: a 3xx reaches the caller.
struct ApiRequest {
  std::string method = "GET";
  QUrl url;
  std::vector<http::Header> headers;
  QByteArray body;
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> sendTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  // False: a fresh connection, closed after the answer.
  bool keepAlive = true;
  std::optional<CancelToken> cancelToken;
  RequestExtras extras;

  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
  void setHeader(std::string_view name, std::string value) { app::setHeader(headers, name, std::move(value)); }
};

struct ApiResponse {
  int status = 0;
  std::vector<http::Header> headers;
  QByteArray body;
  ApiRequest request;  // as it was sent

  std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
  std::optional<std::string> singleHeader(std::string_view name) const { return singleHeaderValue(headers, name); }
};

}  // namespace kalo::app
