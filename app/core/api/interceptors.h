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

// Repeats a failed request once through the fallback tunnel. Until the
// tunnel lands there is no entry to repeat through, so errors pass on.
class TunnelFallbackInterceptor final : public Interceptor {
 public:
  TunnelFallbackInterceptor(ApiClientHandle client, ServiceTunnel& tunnel)
      : client_(std::move(client)), tunnel_(tunnel) {}

 private:
  [[maybe_unused]] ApiClientHandle client_;
  [[maybe_unused]] ServiceTunnel& tunnel_;
};

inline constexpr char kAuthRetriedHeader[] = "X-Kalozuna-Auth-Retried";

// Repairs a 401 of a signed-in request: refreshes the tokens when the
// request went out with the current one, then repeats the request once
// with the current token. Anything it cannot repair reaches the caller as
// the 401 it was.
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
