#pragma once

#include "app/core/api/http_connection.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>

namespace kalo::app {

// The fallback service tunnel, as a stand-in until the tunnel itself lands
// here: there is no tunnel entry yet, so every step is done at once and
// every address goes direct. It keeps the name and interface its callers
// use.
class ServiceTunnel {
 public:
  virtual ~ServiceTunnel() = default;
  static ServiceTunnel& instance();
  virtual QCoro::Task<> ensureStarted() { co_return; }
  virtual QCoro::Task<> resume() { co_return; }
  virtual QCoro::Task<> stop() { co_return; }

  // The proxy directive for a request to `url`.
  virtual QString findProxy(const QUrl&) { return QStringLiteral("DIRECT"); }
  // A new connection pool that routes by findProxy, asked per request.
  // `routing` is for tests only.
  std::unique_ptr<HttpConnection> createHttpClient(const http::TestRouting* routing = nullptr);
  // A container call the service is to see directly, never through a tunnel.
  static bool isProviderCheck(const QUrl& url);
};

}  // namespace kalo::app
