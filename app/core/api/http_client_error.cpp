/*
 * Turns a failed transfer into the one exception type that callers of the API client inspect.
 * fromTransfer maps the transfer error's kind and detail to a Type, then adds the time limit, the
 * network cause and the status of a refused answer; cancelledRequest builds its error directly.
 * The with-methods change the error in place and return it, so calls can be chained.
 */
#include "app/core/api/http_client_error.h"

namespace kalo::app {

HttpClientError::HttpClientError(Type type, std::string message, ApiRequest request, bool nothingSent)
    : type_(type), message_(std::move(message)), request_(std::move(request)), nothingSent_(nothingSent) {}

HttpClientError& HttpClientError::withResponse(ApiResponse response) {
  response_ = std::move(response);
  return *this;
}

HttpClientError& HttpClientError::withTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

HttpClientError HttpClientError::cancelledRequest(ApiRequest request, bool nothingSent) {
  return HttpClientError(Type::cancelled, "Request cancelled", std::move(request), nothingSent);
}

HttpClientError HttpClientError::fromTransfer(const http::Error& error, ApiRequest request) {
  using Detail = http::Error::Detail;
  using Kind = http::Error::Kind;
  // Stays other for set-up failures, oversized bodies, refused answers and transport breaks once
  // bytes may have gone out.
  Type type = Type::other;
  switch (error.kind) {
    case Kind::Cancelled: type = Type::cancelled; break;
    case Kind::PeerRejected: type = Type::tlsHandshake; break;
    case Kind::TimedOut:
      type = error.detail == Detail::ConnectTimeout ? Type::connectTimeout
             : error.detail == Detail::SendTimeout  ? Type::sendTimeout
                                                    : Type::receiveTimeout;
      break;
    case Kind::Transport:
      // A break after the request went out is not a connection failure: a
      // request that is unsafe to repeat must not be sent again for it.
      if (error.detail == Detail::TlsFailed) {
        // Tested before nothingSent, because a failed handshake can carry that flag too: the
        // refusal of an unrecognized origin sets both and must come out as tlsHandshake, not
        // connection.
        type = Type::tlsHandshake;
      } else if (error.nothingSent) {
        type = Type::connection;
      }
      break;
    case Kind::Closed: type = Type::closed; break;
    case Kind::Setup:
    case Kind::BodyTooLarge:
    case Kind::Refused: break;
  }
  HttpClientError out(type, error.message, std::move(request), error.nothingSent);
  out.withTimeout(error.timeout);
  // A refused redirect is the answer's doing, not the network's.
  out.networkCause_ =
      (error.kind == Kind::Transport && error.detail != Detail::RedirectRefused) || error.kind == Kind::TimedOut;
  // A malformed head arrives as a Transport error, so it can have both networkCause and a refused
  // status.
  const bool answerRefused = error.kind == Kind::BodyTooLarge || error.kind == Kind::Refused ||
                             (error.kind == Kind::Transport && error.detail == Detail::MalformedHead);
  if (answerRefused && error.status > 0) out.refusedAnswerStatus_ = int(error.status);
  return out;
}

}  // namespace kalo::app
