#include "app/core/api/api_client.h"

namespace kalo::app {

ApiClient::ApiClient(ApiClientOptions options, std::unique_ptr<HttpAdapter> adapter)
    : options_(std::move(options)), adapter_(std::move(adapter)) {}

ApiRequest ApiClient::prepared(ApiRequest request) const {
  if (request.url.isRelative() && !options_.baseUrl.isEmpty()) {
    request.url = QUrl(options_.baseUrl + request.url.toString(QUrl::FullyEncoded), QUrl::StrictMode);
  }
  std::vector<http::Header> headers;
  for (const http::Header& header : options_.headers) {
    if (!request.header(header.name)) headers.push_back(header);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(headers);
  if (!request.connectTimeout) request.connectTimeout = options_.connectTimeout;
  if (!request.sendTimeout) request.sendTimeout = options_.sendTimeout;
  if (!request.receiveTimeout) request.receiveTimeout = options_.receiveTimeout;
  return request;
}

QCoro::Task<ApiResponse> ApiClient::send(ApiRequest request) {
  request = prepared(std::move(request));
  for (const auto& interceptor : interceptors_) request = co_await interceptor->onRequest(std::move(request));

  http::Result result = co_await adapter_->fetch(request);
  if (auto* failure = std::get_if<http::Error>(&result)) {
    ErrorOutcome outcome = co_await throughErrorStages(HttpClientError::fromTransfer(*failure, std::move(request)));
    if (auto* answer = std::get_if<ApiResponse>(&outcome)) co_return std::move(*answer);
    throw std::get<HttpClientError>(std::move(outcome));
  }
  auto& received = std::get<http::Response>(result);
  ApiResponse response{int(received.status), std::move(received.headers), QByteArray::fromStdString(received.body),
                       std::move(request)};
  if (!options_.validateStatus(response.status)) {
    HttpClientError refused(HttpClientError::Type::badResponse, "status " + std::to_string(response.status),
                            response.request);
    refused.withResponse(std::move(response));
    ErrorOutcome outcome = co_await throughErrorStages(std::move(refused));
    if (auto* answer = std::get_if<ApiResponse>(&outcome)) co_return std::move(*answer);
    throw std::get<HttpClientError>(std::move(outcome));
  }
  for (const auto& interceptor : interceptors_) response = co_await interceptor->onResponse(std::move(response));
  co_return response;
}

// Each error stage passes the error on (perhaps another) or answers with a
// response, which goes to the caller without further stages.
QCoro::Task<ErrorOutcome> ApiClient::throughErrorStages(HttpClientError error) {
  ErrorOutcome outcome = std::move(error);
  for (const auto& interceptor : interceptors_) {
    outcome = co_await interceptor->onError(std::get<HttpClientError>(std::move(outcome)));
    if (std::holds_alternative<ApiResponse>(outcome)) break;
  }
  co_return outcome;
}

QCoro::Task<ApiResponse> ApiClient::get(QString path, ApiRequest request) {
  request.method = "GET";
  request.url = QUrl(path, QUrl::StrictMode);
  co_return co_await send(std::move(request));
}

QCoro::Task<ApiResponse> ApiClient::post(QString path, QByteArray body, ApiRequest request) {
  request.method = "POST";
  request.url = QUrl(path, QUrl::StrictMode);
  request.body = std::move(body);
  co_return co_await send(std::move(request));
}

}  // namespace kalo::app
