#pragma once

#include "app/core/api/curl_pool.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// One way a connection may go: through an HTTP proxy ("host:port") or
// straight to the host (empty).
struct ProxyRoute {
  std::string proxy;
  bool operator==(const ProxyRoute&) const = default;
};

// Reads a proxy directive: "DIRECT" and "PROXY host:port" entries joined by
// ";" (blanks around them are ignored), tried in order. Nothing when an
// entry cannot be read or there is none.
std::optional<std::vector<ProxyRoute>> parseProxyDirective(const QString& directive);

// A connection pool with its own proxy choice, asked anew for every
// request. The routes of a directive are tried in order, the next only
// when no connection to the previous proxy could be made at all: once a
// proxy has taken the connection, its failure is the request's.
class HttpConnection {
 public:
  using FindProxy = std::function<QString(const QUrl&)>;
  // Runs before a request is sent; an error ends it there.
  using Admit = std::function<std::optional<http::Error>(const QUrl&)>;

  explicit HttpConnection(FindProxy findProxy, const http::TestRouting* routing = nullptr);

  // Every connection must pass `check` before any request byte is sent.
  void setPeerCheck(std::function<bool(const http::PeerCertificate&)> check, std::string refusal);
  void setAdmit(Admit admit) { admit_ = std::move(admit); }

  QCoro::Task<http::Result> send(http::Request request, QUrl url, std::optional<CancelToken> cancel);
  void close() { pool_.close(); }

 private:
  FindProxy findProxy_;
  Admit admit_;
  std::function<bool(const http::PeerCertificate&)> peerCheck_;
  std::string refusal_;
  CurlPool pool_;
};

}  // namespace kalo::app
