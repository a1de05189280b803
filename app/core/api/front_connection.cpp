#include "app/core/api/front_connection.h"

#include "app/core/api/api_hosts.h"
#include "common/tls/origin_marker.h"

namespace kalo::app {

std::unique_ptr<HttpConnection> reserveApiHttpClient(const http::TestRouting* routing) {
  auto connection = std::make_unique<HttpConnection>([](const QUrl&) { return QStringLiteral("DIRECT"); }, routing);
  connection->setAdmit([](const QUrl& url) -> std::optional<http::Error> {
    if (originOf(url.host()) && url.scheme() == u"https" && url.port(443) == 443) return std::nullopt;
    return http::Error{http::Error::Kind::Transport, kUnrecognizedOrigin, 0, http::Error::Detail::TlsFailed, true};
  });
  // The chain and the front host's name are verified in the handshake; here
  // the leaf must also name the origin. Anything unexpected refuses too.
  connection->setPeerCheck(
      [](const http::PeerCertificate& peer) {
        try {
          const std::optional<QString> origin = originOf(QString::fromStdString(peer.serverName));
          if (!origin || !peer.chainVerified || !peer.hasPeerCertificate) return false;
          return tls::hasOriginMarker(peer.leafDer, origin->toStdString());
        } catch (const std::exception&) {
          return false;
        }
      },
      kMissingOwnershipMarker);
  return connection;
}

}  // namespace kalo::app
