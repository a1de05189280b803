#pragma once

#include "app/core/api/api_client.h"

#include <functional>

namespace kalo::app {

class AuthSession;
class ServiceTunnel;

// Sets "Accept-Language" to the current interface language as the request
// passes.
class LanguageInterceptor final : public Interceptor {
 public:
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override;
};

// Tags each request to the API or download host with the tunnel entry
// that carries it and, when such a request fails on the network, reports
// that entry failed (or waits for the tunnel to come up) and repeats the
// request once through its client: never one whose body sink has already
// had a byte, which the repeat would add to.
class TunnelFallbackInterceptor final : public Interceptor {
 public:
  TunnelFallbackInterceptor(ApiClientHandle client, ServiceTunnel& tunnel)
      : client_(std::move(client)), tunnel_(tunnel) {}
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override;
  QCoro::Task<ErrorOutcome> onError(HttpClientError error) override;

 private:
  ApiClientHandle client_;
  ServiceTunnel& tunnel_;
};

inline constexpr char kAuthRetriedHeader[] = "X-Kalozuna-Auth-Retried";

// Repairs a 401 of a signed-in request: refreshes the tokens when the
// request went out with the current one, then repeats the request once
// with the current token. Anything it cannot repair reaches the caller as
// the 401 it was, as does a 401 whose body already went to the request's
// body sink.
class JwtAuthInterceptor final : public Interceptor {
 public:
  // `session` is read only when a 401 arrives.
  JwtAuthInterceptor(std::function<AuthSession&()> session, ApiClientHandle client)
      : session_(std::move(session)), client_(std::move(client)) {}
  QCoro::Task<ApiResponse> onResponse(ApiResponse response) override;

 private:
  QCoro::Task<ApiResponse> repaired(const ApiResponse& response);

  std::function<AuthSession&()> session_;
  ApiClientHandle client_;
};

}  // namespace kalo::app
