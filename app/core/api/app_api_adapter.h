#pragma once

#include "app/core/api/api_client.h"
#include "app/core/api/http_connection.h"
#include "app/core/async/cancel_token.h"
#include "app/core/time/app_clock.h"

#include <QObject>

#include <memory>
#include <optional>

namespace kalo::app {

class ServiceTunnel;

// Picks the connection for each request of the API client and bounds it by
// its deadline. Four pools, each made on first use: the tunnel's (which
// may go through the fallback tunnel), the front hosts' and the front
// hosts' direct one (origin-checked), and a plain direct one.
class AppApiAdapter final : public HttpAdapter {
 public:
  // `routing` is for tests only. Cancelling `ending` closes the adapter:
  // the transfers in flight end then, while their callers still live.
  AppApiAdapter(ServiceTunnel& tunnel, AppClock& clock, const http::TestRouting* routing = nullptr,
                std::optional<CancelToken> ending = std::nullopt);
  ~AppApiAdapter() override;

  QCoro::Task<http::Result> fetch(ApiRequest request) override;
  // Closes all four pools, whatever `force` says; every later request fails.
  void close(bool force) override;

  // Whether the request is to be sent directly, without keep-alive.
  static bool isDirect(const ApiRequest& request);

 private:
  HttpConnection& pick(const ApiRequest& request, bool direct);

  ServiceTunnel& tunnel_;
  AppClock& clock_;
  const http::TestRouting* routing_;
  bool closed_ = false;
  QObject scope_;  // ends the closing on `ending` with the adapter
  std::unique_ptr<HttpConnection> tunnelConnection_;
  std::unique_ptr<HttpConnection> front_;
  std::unique_ptr<HttpConnection> frontDirect_;
  std::unique_ptr<HttpConnection> direct_;
};

}  // namespace kalo::app
