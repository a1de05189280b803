/*
 * Sends requests through a chain of interceptors and an adapter, as coroutines. What a request
 * needs sits in one Shared block, which the client and its running requests own and the handles
 * only watch. run fills in the defaults, passes the request stages, fetches, and then takes the
 * response stages or, after a failed transfer or a refused status, the error stages. The stages
 * run in the order they were added, on the way back too.
 */
#include "app/core/api/api_client.h"

namespace kalo::app {

struct ApiClientHandle::Shared {
  ApiClientOptions options;
  std::unique_ptr<HttpAdapter> adapter;
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  // Requests in flight can keep this block alive after the client is destroyed, so an expired weak
  // pointer alone would not tell that the client is gone.
  bool disposed = false;

  ApiRequest prepared(ApiRequest request) const;
};

bool ApiClientHandle::alive() const {
  std::shared_ptr<Shared> shared = shared_.lock();
  return shared && !shared->disposed;
}

// Not a coroutine itself: when the client is gone, it throws at the call and not when a task is
// awaited.
QCoro::Task<ApiResponse> ApiClientHandle::send(ApiRequest request) const {
  std::shared_ptr<Shared> shared = shared_.lock();
  if (!shared || shared->disposed) {
    throw HttpClientError(HttpClientError::Type::closed, "the API client is gone", std::move(request), true);
  }
  return ApiClient::run(std::move(shared), std::move(request));
}

ApiClient::ApiClient(ApiClientOptions options, std::unique_ptr<HttpAdapter> adapter)
    : shared_(std::make_shared<Shared>(Shared{std::move(options), std::move(adapter), {}})) {}

ApiClient::~ApiClient() {
  // Set before the callbacks run, so a handle asked from inside one already reports the client as
  // gone.
  shared_->disposed = true;
  for (const std::function<void()>& disposed : onDisposed_) disposed();
}

// Add interceptors before the first request: the stage loops hold iterators into this vector while
// suspended, and growing it would invalidate them.
void ApiClient::addInterceptor(std::shared_ptr<Interceptor> interceptor) {
  shared_->interceptors.push_back(std::move(interceptor));
}

const ApiClientOptions& ApiClient::options() const { return shared_->options; }

void ApiClient::close(bool force) { shared_->adapter->close(force); }

ApiRequest ApiClientHandle::Shared::prepared(ApiRequest request) const {
  if (request.url.isRelative() && !options.baseUrl.isEmpty()) {
    request.url = QUrl(options.baseUrl + request.url.toString(QUrl::FullyEncoded), QUrl::StrictMode);
  }
  std::vector<http::Header> headers;
  // Defaults go first and only where the request does not name the header itself; the request's
  // own headers follow unchanged, repeated names included.
  for (const http::Header& header : options.headers) {
    if (!request.header(header.name)) headers.push_back(header);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(headers);
  if (!request.connectTimeout) request.connectTimeout = options.connectTimeout;
  if (!request.sendTimeout) request.sendTimeout = options.sendTimeout;
  if (!request.receiveTimeout) request.receiveTimeout = options.receiveTimeout;
  return request;
}

// `client` is held for the whole request, so the stages and the adapter
// outlive the ApiClient that started it.
QCoro::Task<ApiResponse> ApiClient::run(std::shared_ptr<Shared> client, ApiRequest request) {
  request = client->prepared(std::move(request));
  for (const auto& interceptor : client->interceptors) {
    request = co_await interceptor->onRequest(std::move(request));
  }

  // A repeat made from a failed request carries its extras and its wrapped sink, so it is not
  // wrapped again and both attempts share one flag.
  if (request.bodySink && !request.extras.kaloBodySunk) {
    // Marks what the sink has had, for the stages that would repeat it.
    auto sunk = std::make_shared<bool>(false);
    request.extras.kaloBodySunk = sunk;
    request.bodySink = [sink = std::move(request.bodySink), sunk](std::string_view chunk) {
      // Set before the sink is called, so a chunk counts as delivered even when the sink fails on
      // it.
      if (!chunk.empty()) *sunk = true;
      return sink(chunk);
    };
  }
  // The adapter gets a copy; the request itself goes on into the error or the response, where
  // later stages read its extras.
  http::Result result = co_await client->adapter->fetch(request);
  if (auto* failure = std::get_if<http::Error>(&result)) {
    ErrorOutcome outcome =
        co_await throughErrorStages(client, HttpClientError::fromTransfer(*failure, std::move(request)));
    if (auto* answer = std::get_if<ApiResponse>(&outcome)) co_return std::move(*answer);
    throw std::get<HttpClientError>(std::move(outcome));
  }
  auto& received = std::get<http::Response>(result);
  ApiResponse response{int(received.status), std::move(received.headers), QByteArray::fromStdString(received.body),
                       std::move(request)};
  if (!client->options.validateStatus(response.status)) {
    // The request is not moved here, since the response still carries it when it is moved into the
    // error below.
    HttpClientError refused(HttpClientError::Type::badResponse, "status " + std::to_string(response.status),
                            response.request);
    refused.withResponse(std::move(response));
    ErrorOutcome outcome = co_await throughErrorStages(client, std::move(refused));
    if (auto* answer = std::get_if<ApiResponse>(&outcome)) co_return std::move(*answer);
    throw std::get<HttpClientError>(std::move(outcome));
  }
  for (const auto& interceptor : client->interceptors) {
    response = co_await interceptor->onResponse(std::move(response));
  }
  co_return response;
}

// Each error stage passes the error on (perhaps another) or answers with a
// response, which goes to the caller without further stages.
QCoro::Task<ErrorOutcome> ApiClient::throughErrorStages(std::shared_ptr<Shared> client, HttpClientError error) {
  ErrorOutcome outcome = std::move(error);
  for (const auto& interceptor : client->interceptors) {
    // std::get cannot fail: the outcome starts as an error and the loop stops at the first
    // response.
    outcome = co_await interceptor->onError(std::get<HttpClientError>(std::move(outcome)));
    if (std::holds_alternative<ApiResponse>(outcome)) break;
  }
  co_return outcome;
}

// Method and URL of the passed request are overwritten; its other settings, such as headers and
// timeouts, are kept.
QCoro::Task<ApiResponse> ApiClient::get(QString path, ApiRequest request) {
  request.method = "GET";
  request.url = QUrl(path, QUrl::StrictMode);
  return send(std::move(request));
}

QCoro::Task<ApiResponse> ApiClient::post(QString path, QByteArray body, ApiRequest request) {
  request.method = "POST";
  request.url = QUrl(path, QUrl::StrictMode);
  request.body = std::move(body);
  return send(std::move(request));
}

}  // namespace kalo::app
