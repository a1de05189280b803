#pragma once

#include "app/core/api/api_request.h"

#include <exception>
#include <optional>
#include <string>

namespace kalo::app {

// A request of the API client that ended without an answer the client
// hands on: a transport failure, a time-out, a cancellation, or an answer
// its status check refused.
class HttpClientError : public std::exception {
 public:
  enum class Type {
    connection,      // no connection, or it broke before the request went out
    connectTimeout,  // connecting (TCP, proxy, TLS) took too long
    sendTimeout,     // the request body stalled
    receiveTimeout,  // the answer stalled, or its deadline passed
    tlsHandshake,    // the TLS handshake or a certificate check failed
    badResponse,     // an answer the status check refused; `response` holds it
    cancelled,       // the request's cancel token fired
    closed,          // the client or its connections were closed for good
    other,           // anything else, such as a connection lost mid-answer
  };

  HttpClientError(Type type, std::string message, ApiRequest request, bool nothingSent = false);

  Type type() const { return type_; }
  const std::string& message() const { return message_; }
  const ApiRequest& request() const { return request_; }
  const std::optional<ApiResponse>& response() const { return response_; }
  // No byte of the request can have reached the server.
  bool nothingSent() const { return nothingSent_; }
  // The limit that ran out, for a time-out.
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The network failed the transfer (rather than its set-up, a limit of
  // this client or a closed pool): what a catch-all failure may still be.
  bool networkCause() const { return networkCause_; }
  // The status of an answer that came but that the transfer refused before
  // handing it on: a body over the limit, a head that breaks HTTP or that
  // the request's head check refused. None when no answer came (and for
  // badResponse, whose `response` holds the answer).
  std::optional<int> refusedAnswerStatus() const { return refusedAnswerStatus_; }
  const char* what() const noexcept override { return message_.c_str(); }

  HttpClientError& withResponse(ApiResponse response);
  HttpClientError& withTimeout(std::chrono::milliseconds timeout);

  // The client's error for a failed transfer of `request`.
  static HttpClientError fromTransfer(const http::Error& error, ApiRequest request);
  // The error of `request` stopped by its cancel token.
  static HttpClientError cancelledRequest(ApiRequest request, bool nothingSent);

 private:
  Type type_;
  std::string message_;
  ApiRequest request_;
  std::optional<ApiResponse> response_;
  bool nothingSent_;
  std::chrono::milliseconds timeout_{0};
  bool networkCause_ = false;
  std::optional<int> refusedAnswerStatus_;
};

}  // namespace kalo::app
