#include "app/core/api/service_tunnel.h"

#include <QUrlQuery>

namespace kalo::app {

ServiceTunnel& ServiceTunnel::instance() {
  static ServiceTunnel tunnel;
  return tunnel;
}

std::unique_ptr<HttpConnection> ServiceTunnel::createHttpClient(const http::TestRouting* routing) {
  return std::make_unique<HttpConnection>([this](const QUrl& url) { return findProxy(url); }, routing);
}

bool ServiceTunnel::isProviderCheck(const QUrl& url) {
  const QString path = url.path();
  return QUrlQuery(url).queryItemValue(QStringLiteral("directProviderCheck")) == u"1" &&
         (path.endsWith(u"/subscription/auto/container") || path.endsWith(u"/subscription/auto/container/connect"));
}

}  // namespace kalo::app
