#pragma once

#include "app/core/api/http_connection.h"
#include "app/core/api/tunnel_engine.h"
#include "app/core/api/tunnel_entry.h"
#include "app/core/async/shared_task.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace kalo::app {

class Preferences;

inline constexpr char kServiceTunnelPreference[] = "service_tunnel_v1";

// The app's second road to the service. One local proxy core runs the
// tunnel entries, each as an HTTP proxy on a local port; the first entry
// whose health check answers becomes active, and from then on HTTPS to the
// API and download hosts goes through its port, with a direct connection
// as the alternative. Failed entries cool down for a while, a tunnel
// without a working entry retries with a growing delay, and the entry list
// is kept up to date from the service (taking effect at the next core
// start). Everything runs on the event loop and on the app clock.
//
// Without an engine the tunnel is inert: every address goes direct.
class ServiceTunnel {
 public:
  // Whether an entry's local proxy carries a request to the service.
  using HealthCheck = std::function<QCoro::Task<bool>(int port)>;

  struct Options {
    std::unique_ptr<TunnelEngine> engine;  // none: inert
    // The store holding the entry document; none: the built-in entries,
    // and fetched documents are not kept.
    std::function<std::shared_ptr<Preferences>()> preferences;
    HealthCheck health;                          // empty: the real check through the port
    const http::TestRouting* routing = nullptr;  // for tests: health checks and document fetches
    // Where each entry's local port comes from; empty: freeLocalPort.
    std::function<std::optional<int>()> freePort;
  };

  static constexpr std::chrono::seconds kCooldown{180};
  static constexpr std::chrono::seconds kReadyWait{8};

  ServiceTunnel();  // inert
  explicit ServiceTunnel(Options options);
  virtual ~ServiceTunnel();
  ServiceTunnel(const ServiceTunnel&) = delete;
  ServiceTunnel& operator=(const ServiceTunnel&) = delete;

  // The process-wide tunnel, with the installed core when there is one.
  static ServiceTunnel& instance();

  // Ends when the current start attempt is over (at once when an entry is
  // active or there is no engine).
  // (Virtual, as stop and resume, for the tests of the app's lifecycle.)
  virtual QCoro::Task<> ensureStarted();
  // Whether an entry is active, after waiting at most kReadyWait for a start.
  QCoro::Task<bool> waitReady();
  // A request carried by entry `name` failed: when it is the active entry,
  // it cools down and a new selection starts.
  void failed(const QString& name);
  // Stops the core; a start it overtakes changes nothing any more.
  virtual QCoro::Task<> stop();
  // Probes the local port and restarts the tunnel when it does not answer.
  virtual QCoro::Task<> resume();
  // Fetches the entry document when the stored one is missing or stale and
  // stores it when valid; the next core start uses it. Runs after every
  // successful selection; its failures are silent.
  QCoro::Task<> refreshEntries();

  std::optional<QString> activeName() const;
  int activePort() const;  // 0 when none is active
  // The entries of the running core (the built-in ones before any start).
  const std::vector<TunnelEntry>& entries() const { return entries_; }

  // The proxy directive for a request to `url`.
  virtual QString findProxy(const QUrl& url);
  // A new connection pool that routes by findProxy, asked per request.
  // `routing` is for tests only.
  std::unique_ptr<HttpConnection> createHttpClient(const http::TestRouting* routing = nullptr);
  // A container call the service is to see directly, never through a tunnel.
  static bool isProviderCheck(const QUrl& url);
  // The hosts the tunnel carries: the API host and the download host.
  static bool isTunnelledHost(const QString& host);

 private:
  struct Choice;

  QCoro::Task<> runStart();
  QCoro::Task<> pick(std::uint64_t generation);
  QCoro::Task<> check(std::shared_ptr<Choice> choice, std::size_t index, std::uint64_t generation);
  QCoro::Task<bool> health(int port);
  // One request on a connection of its own, closed after it or when the
  // tunnel goes.
  QCoro::Task<http::Result> fetchOnce(std::shared_ptr<HttpConnection> connection, http::Request request);
  std::vector<TunnelEntry> savedEntries() const;
  std::shared_ptr<Preferences> store() const;
  void later();

  Options options_;
  std::vector<TunnelEntry> entries_;
  std::vector<int> ports_;
  bool running_ = false;
  int active_ = -1;
  std::map<QString, std::int64_t> cooldowns_;  // entry name → monotonic end
  SharedTask<void> startInFlight_;
  std::uint64_t startGeneration_ = 0;                      // the generation the start in flight began in
  std::set<std::shared_ptr<HttpConnection>> connections_;  // requests on their way
  std::weak_ptr<Choice> selection_;                        // the selection under way, if any
  std::unique_ptr<QObject> retryTimer_;                    // the retry's context: resetting it cancels the retry
  int failureCount_ = 0;
  std::uint64_t generation_ = 0;                          // counts stops: work begun before one changes nothing
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // coroutines resumed after the tunnel went stop
};

}  // namespace kalo::app
