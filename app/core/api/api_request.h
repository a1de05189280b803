#pragma once

#include "app/core/async/cancel_token.h"
#include "common/http/http_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Given by the client to a request with a body sink as it is sent, and
  // shared with its repeats: true once any body byte reached the sink.
  std::shared_ptr<bool> kaloBodySunk;

  // A repeat would add to what the sink already holds: none is made.
  bool bodyReachedSink() const { return kaloBodySunk && *kaloBodySunk; }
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
// client's. Redirects are followed only up to `maxRedirects` (none by
// default: a 3xx reaches the caller).
struct ApiRequest {
  std::string method = "GET";  // "HEAD" gets the answer's head alone
  QUrl url;
  std::vector<http::Header> headers;
  QByteArray body;
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> sendTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  // The whole transfer, redirects included; empty: no limit but the stalls.
  std::optional<std::chrono::milliseconds> transferTimeout;
  // Above zero: up to this many redirects are followed, to https addresses
  // only; one more fails the request. The answer is the last one.
  int maxRedirects = 0;
  // When set, the body of the answer is handed over here as it arrives
  // instead of being kept (ApiResponse::body stays empty), with no bound on
  // its size; false stops the transfer, which then fails. It runs inside
  // the transfer: to stop, it returns false rather than closing the client.
  // A request whose sink has had any byte is not repeated by any stage.
  std::function<bool(std::string_view chunk)> bodySink;
  // Runs once the final answer's head has arrived, before its body; false
  // ends the transfer, which then fails.
  std::function<bool(long status, const std::vector<http::Header>& headers)> checkHead;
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
