#include "app/core/api/front_connection.h"

#include "app/core/api/api_hosts.h"

#include <algorithm>

namespace kalo::app {

std::unique_ptr<HttpConnection> reserveApiHttpClient(const http::TestRouting* routing) {
  auto connection = std::make_unique<HttpConnection>([](const QUrl&) { return QStringLiteral("DIRECT"); }, routing);
  connection->setAdmit([](const QUrl& url) -> std::optional<http::Error> {
    if (originOf(url.host()) && url.scheme() == u"https" && url.port(443) == 443) return std::nullopt;
    return http::Error{http::Error::Kind::Transport, kUnrecognizedOrigin, 0, http::Error::Detail::TlsFailed, true};
  });
  connection->setPeerCheck(
      [](const http::PeerCertificate& peer) {
        const std::optional<QString> origin = originOf(QString::fromStdString(peer.serverName));
        if (!origin || !peer.chainVerified || !peer.hasPeerCertificate) return false;
        return std::any_of(peer.dnsNames.begin(), peer.dnsNames.end(), [&](const std::string& name) {
          return QString::fromLatin1(name.data(), qsizetype(name.size())).toLower() == *origin;
        });
      },
      kMissingOwnershipMarker);
  return connection;
}

}  // namespace kalo::app
