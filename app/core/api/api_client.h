#pragma once

#include "app/core/api/api_request.h"
#include "app/core/api/http_client_error.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace kalo::app {

// Carries a request and returns what came back: an answer with a status,
// or the transfer's failure.
class HttpAdapter {
 public:
  virtual ~HttpAdapter() = default;
  virtual QCoro::Task<http::Result> fetch(ApiRequest request) = 0;
  // Afterwards every request fails.
  virtual void close(bool force) = 0;
};

// What the error stage of an interceptor hands on: an answer for the
// caller (a repeat's), or an error (the same or another).
using ErrorOutcome = std::variant<ApiResponse, HttpClientError>;

// One stage of the client. Request stage: returns the request to send on,
// or throws to end it at once (no error stage runs then). Response stage:
// every answer the status check let through. Error stage: failures and
// refused answers, which it may turn into an answer.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual QCoro::Task<ApiRequest> onRequest(ApiRequest request) { co_return request; }
  virtual QCoro::Task<ApiResponse> onResponse(ApiResponse response) { co_return response; }
  virtual QCoro::Task<ErrorOutcome> onError(HttpClientError error) { co_return error; }
};

struct ApiClientOptions {
  QString baseUrl;  // prefix of relative request addresses; empty: none
  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::milliseconds sendTimeout{15'000};
  std::chrono::milliseconds receiveTimeout{15'000};
  std::vector<http::Header> headers;  // sent unless the request names them itself
  // Which statuses are answers; the rest fail as badResponse.
  std::function<bool(int status)> validateStatus = [](int status) { return status >= 200 && status < 300; };
};

class ApiClient;

// What a stage keeps of its client to send a repeat: it never keeps the
// client alive and tells when the client has gone.
class ApiClientHandle {
 public:
  // False once the client is gone: a stage resumed after that touches
  // nothing of its owner's any more and hands on what it has.
  bool alive() const;
  QCoro::Task<ApiResponse> send(ApiRequest request) const;

 private:
  friend class ApiClient;
  struct Shared;
  explicit ApiClientHandle(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::weak_ptr<Shared> shared_;
};

// An HTTP client: its settings, its interceptors in order and its adapter.
// Requests in flight when the client goes run on to their end; the adapter
// goes with the last of them.
class ApiClient {
 public:
  ApiClient(ApiClientOptions options, std::unique_ptr<HttpAdapter> adapter);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  void addInterceptor(std::shared_ptr<Interceptor> interceptor);
  const ApiClientOptions& options() const;
  ApiClientHandle handle() const { return ApiClientHandle(shared_); }

  // Runs the request through every stage: the answer, or HttpClientError
  // (or a request stage's own exception) thrown.
  QCoro::Task<ApiResponse> send(ApiRequest request) { return run(shared_, std::move(request)); }
  QCoro::Task<ApiResponse> get(QString path, ApiRequest request = {});
  QCoro::Task<ApiResponse> post(QString path, QByteArray body, ApiRequest request = {});

  void close(bool force = false);
  // Runs `disposed` when the client goes, before the requests still in
  // flight end.
  void whenDisposed(std::function<void()> disposed) { onDisposed_.push_back(std::move(disposed)); }

 private:
  friend class ApiClientHandle;
  using Shared = ApiClientHandle::Shared;
  static QCoro::Task<ApiResponse> run(std::shared_ptr<Shared> client, ApiRequest request);
  static QCoro::Task<ErrorOutcome> throughErrorStages(std::shared_ptr<Shared> client, HttpClientError error);

  std::shared_ptr<Shared> shared_;
  std::vector<std::function<void()>> onDisposed_;
};

}  // namespace kalo::app
