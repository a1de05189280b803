#pragma once

// An API transport that holds every request with a cancel token until the
// token is cancelled, and then fails it as cancelled, as the app's own
// transport does; a request without a token is answered 404 at once.
#include "app/core/api/api_client.h"
#include "app/core/async/cancel_token.h"

#include <memory>
#include <vector>

namespace kalo::app::testing {

class WaitingAdapter final : public HttpAdapter {
 public:
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    seen.push_back(request);
    if (!request.cancelToken) co_return http::Response{404, {}, ""};
    const CancelToken token = *request.cancelToken;
    co_await token.wait();
    co_return http::Error{http::Error::Kind::Cancelled, "cancelled"};
  }
  void close(bool) override {}
  std::vector<ApiRequest> seen;
};

// An API client over a WaitingAdapter, which `adapter` is set to.
inline std::unique_ptr<ApiClient> waitingClient(WaitingAdapter** adapter) {
  ApiClientOptions options;
  options.baseUrl = "https://api.test/v1";
  options.validateStatus = [](int status) { return status > 0 && status < 600; };
  auto transport = std::make_unique<WaitingAdapter>();
  *adapter = transport.get();
  return std::make_unique<ApiClient>(std::move(options), std::move(transport));
}

}  // namespace kalo::app::testing
