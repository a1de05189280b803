/*
 * Turns an ApiRequest into a transfer and sends it over one of four lazily made connections,
 * chosen by the host and by whether the request must go directly. A request without a deadline
 * goes straight through with the caller's token. With a deadline, fetch sends it under a token of
 * its own, which both a timer and the caller's token can cancel, and afterwards tells the two
 * causes apart. Once closed, the adapter answers new requests with an error and makes no more
 * connections.
 */
#include "app/core/api/app_api_adapter.h"

#include "app/core/api/api_hosts.h"
#include "app/core/api/front_connection.h"
#include "app/core/api/service_tunnel.h"

namespace kalo::app {
namespace {

http::Error closedAdapter() {
  return http::Error{http::Error::Kind::Closed, "the API adapter is closed", 0, http::Error::Detail::Other, true};
}

http::Error deadlinePassed(std::chrono::milliseconds remaining, bool nothingSent) {
  // The last field is the time the request was given, clamped so that a deadline already behind
  // the clock reports 0 and not a negative span.
  return http::Error{http::Error::Kind::TimedOut,
                     "the request ran past its deadline",
                     0,
                     http::Error::Detail::ReceiveTimeout,
                     nothingSent,
                     std::max(remaining, std::chrono::milliseconds(0))};
}

http::Request transferOf(const ApiRequest& request, bool direct) {
  http::Request out;
  out.method = request.method;
  out.url = request.url.toString(QUrl::FullyEncoded).toStdString();
  out.headers = request.headers;
  out.body = request.body.toStdString();
  // A time-out left empty keeps the default of http::Request.
  if (request.connectTimeout) out.connectTimeout = *request.connectTimeout;
  if (request.sendTimeout) out.sendTimeout = *request.sendTimeout;
  if (request.receiveTimeout) out.receiveTimeout = *request.receiveTimeout;
  // Unless the caller bounds it, a steady answer may take its time: stalls are bounded.
  out.timeout = request.transferTimeout.value_or(std::chrono::milliseconds(0));
  out.maxRedirects = request.maxRedirects;
  out.bodySink = request.bodySink;
  out.checkHead = request.checkHead;
  // A direct request gets a fresh connection even when its keepAlive is true.
  out.reuse = request.keepAlive && !direct;
  return out;
}

}  // namespace

AppApiAdapter::AppApiAdapter(ServiceTunnel& tunnel, AppClock& clock, const http::TestRouting* routing,
                             std::optional<CancelToken> ending)
    : tunnel_(tunnel), clock_(clock), routing_(routing) {
  if (ending) ending->whenCancelled(&scope_, [this] { close(true); });
}

AppApiAdapter::~AppApiAdapter() { close(true); }

// The flag can only add directness: a provider check goes directly even when kaloApiDirect is
// explicitly false.
bool AppApiAdapter::isDirect(const ApiRequest& request) {
  return request.extras.kaloApiDirect.value_or(false) || ServiceTunnel::isProviderCheck(request.url);
}

HttpConnection& AppApiAdapter::pick(const ApiRequest& request, bool direct) {
  auto make = [](std::unique_ptr<HttpConnection>& slot, auto create) -> HttpConnection& {
    if (!slot) slot = create();
    return *slot;
  };
  // The host is tested before the direct flag, so a request to a front host stays on a front
  // connection and does not reach the tunnel's, direct or not.
  if (originOf(request.url.host())) {
    return make(direct ? frontDirect_ : front_, [this] { return reserveApiHttpClient(routing_); });
  }
  if (direct) {
    return make(direct_, [this] {
      return std::make_unique<HttpConnection>([](const QUrl&) { return QStringLiteral("DIRECT"); }, routing_);
    });
  }
  return make(tunnelConnection_, [this] { return tunnel_.createHttpClient(routing_); });
}

QCoro::Task<http::Result> AppApiAdapter::fetch(ApiRequest request) {
  if (closed_) co_return closedAdapter();
  const bool direct = isDirect(request);
  HttpConnection& connection = pick(request, direct);
  const http::Request transfer = transferOf(request, direct);
  if (!request.extras.kaloApiDeadline) co_return co_await connection.send(transfer, request.url, request.cancelToken);

  // Bounded by the deadline: an abort of our own beside the caller's token.
  const auto remaining =
      std::chrono::milliseconds(request.extras.kaloApiDeadline->time_since_epoch().count() - clock_.nowMs());
  // With the deadline at 20,000 ms and the clock at 17,000, 3,000 ms remain and become the timer
  // below; at 20,000 or later the request fails here with nothing sent.
  if (remaining.count() <= 0) co_return deadlinePassed(remaining, true);
  QObject scope;  // ends the timer and the relay with this call
  CancelToken abort;
  // Both the timer and the caller's token end the transfer as Cancelled; this flag records that
  // the timer fired.
  bool expired = false;
  if (request.cancelToken) request.cancelToken->whenCancelled(&scope, [abort] { abort.cancel(); });
  clock_.singleShot(remaining, &scope, [&expired, abort] {
    expired = true;
    abort.cancel();
  });
  http::Result result = co_await connection.send(transfer, request.url, abort);
  // Only a cancellation after the timer fired becomes a time-out. An answer that still came
  // through, another kind of failure or the caller's own cancellation is returned as it is.
  if (auto* failure = std::get_if<http::Error>(&result);
      failure && expired && failure->kind == http::Error::Kind::Cancelled) {
    co_return deadlinePassed(remaining, failure->nothingSent);
  }
  co_return result;
}

void AppApiAdapter::close(bool) {
  // The slots are closed but not emptied, because a suspended fetch still holds a reference to its
  // connection.
  closed_ = true;
  for (auto* slot : {&tunnelConnection_, &front_, &frontDirect_, &direct_}) {
    if (*slot) (*slot)->close();
  }
}

}  // namespace kalo::app
