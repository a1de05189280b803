/*
 * Sends a request over the first of its proxy routes that can be reached. send runs the admission
 * check, asks for a proxy directive, has parseProxyDirective turn it into an ordered list, and
 * tries the pool with one route after another. The peer check travels with the request into the
 * pool, while its refusal text is put in once the result is back.
 */
#include "app/core/api/http_connection.h"

#include <QStringList>

namespace kalo::app {

std::optional<std::vector<ProxyRoute>> parseProxyDirective(const QString& directive) {
  std::vector<ProxyRoute> routes;
  // Empty entries count as unreadable: "DIRECT;" splits into "DIRECT" and "", so the whole
  // directive gives nothing.
  for (const QString& part : directive.split(u';')) {
    const QString entry = part.trimmed();
    if (entry == u"DIRECT") {
      routes.push_back({});
    } else if (entry.startsWith(u"PROXY ")) {
      const QString address = entry.mid(6).trimmed();
      if (address.isEmpty() || address.contains(u' ')) return std::nullopt;
      routes.push_back({address.toStdString()});  // the HTTP layer checks its form
    } else {
      return std::nullopt;
    }
  }
  if (routes.empty()) return std::nullopt;
  return routes;
}

HttpConnection::HttpConnection(FindProxy findProxy, const http::TestRouting* routing)
    : findProxy_(std::move(findProxy)), pool_(routing) {}

void HttpConnection::setPeerCheck(std::function<bool(const http::PeerCertificate&)> check, std::string refusal) {
  peerCheck_ = std::move(check);
  refusal_ = std::move(refusal);
}

QCoro::Task<http::Result> HttpConnection::send(http::Request request, QUrl url, std::optional<CancelToken> cancel) {
  if (admit_) {
    if (std::optional<http::Error> refused = admit_(url)) co_return *refused;
  }
  const QString directive = findProxy_ ? findProxy_(url) : QStringLiteral("DIRECT");
  const std::optional<std::vector<ProxyRoute>> routes = parseProxyDirective(directive);
  if (!routes) {
    co_return http::Error{http::Error::Kind::Setup, "unreadable proxy choice", 0, http::Error::Detail::Other, true};
  }
  if (peerCheck_) request.checkPeer = peerCheck_;
  // Only a starting value: a parsed directive has at least one route, so the loop overwrites it.
  http::Result result = http::Error{http::Error::Kind::Setup, "no route", 0, http::Error::Detail::Other, true};
  for (std::size_t i = 0; i < routes->size(); ++i) {
    request.proxy = (*routes)[i].proxy;
    // The request is not moved, since the next route may need it again.
    result = co_await pool_.send(request, cancel);
    const auto* failure = std::get_if<http::Error>(&result);
    // With "PROXY a:1;DIRECT", a failed connection to a:1 leads to the direct try; an answer or
    // another error ends the loop.
    if (failure == nullptr || failure->detail != http::Error::Detail::ProxyConnectFailed) break;
  }
  if (auto* failure = std::get_if<http::Error>(&result); failure && failure->kind == http::Error::Kind::PeerRejected) {
    failure->message = refusal_;
  }
  co_return result;
}

}  // namespace kalo::app
