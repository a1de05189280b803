#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/completion.h"
#include "common/http/curl_transfer.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>
#include <unordered_map>

namespace kalo::app {

// One connection pool on the event loop: a curl multi handle whose sockets
// are watched by QSocketNotifiers and whose timer is a QTimer. Connections
// that a request allows to be reused stay in the pool for the next request.
//
// Results are handed back from the event loop, never from inside curl's
// callbacks, so a caller resumed with its result may start, cancel or close
// transfers of this pool. A cancel token aborts its transfer at once; a
// closed pool ends its running transfers with Error::Kind::Closed and
// refuses new ones. A request's body sink runs inside curl: it stops its
// transfer by returning false, and must not close the pool.
class CurlPool final : public QObject {
  Q_OBJECT

 public:
  // `routing` is for tests only; production passes none.
  explicit CurlPool(const http::TestRouting* routing = nullptr);
  ~CurlPool() override;

  QCoro::Task<http::Result> send(http::Request request, std::optional<CancelToken> cancel = std::nullopt);
  void close();
  bool isClosed() const { return multi_ == nullptr; }

 private:
  struct Transfer {
    std::unique_ptr<http::CurlTransfer> curl;
    std::optional<http::Result> result;
    Completion done;
  };
  // Notifiers are children of the pool and go by deleteLater: curl may drop
  // a socket while its notifier is the one being handled.
  struct SocketWatch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);
  void watch(curl_socket_t socket, int what);
  void unwatch(SocketWatch& watch);
  void act(curl_socket_t socket, int events);
  void collectDone();
  void checkStalls();
  // Takes the transfer out of curl and hands `result` to its waiter.
  void end(const std::shared_ptr<Transfer>& transfer, http::Result result);

  const http::TestRouting* routing_;
  CURLM* multi_ = nullptr;
  QTimer timer_;       // curl's own time-outs
  QTimer stallTimer_;  // send and receive stalls, while a transfer has limits
  std::unordered_map<curl_socket_t, SocketWatch> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace kalo::app
