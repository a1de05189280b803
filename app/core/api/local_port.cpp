/*
 * Works with short-lived TCP sockets on the loopback address: one probes whether a port answers,
 * the other lets the system name an unused port. Neither socket outlives its function.
 */
#include "app/core/api/local_port.h"

#include "app/core/async/completion.h"
#include "app/core/time/app_clock.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace kalo::app {

QCoro::Task<bool> acceptsConnection(AppClock& clock, int port, std::chrono::milliseconds limit, CancelToken token) {
  QTcpSocket socket;
  Completion done;
  // Queued: the socket goes only after its own signal has returned.
  const auto finish = [&done] { done.finish(); };
  QObject::connect(&socket, &QTcpSocket::connected, &done, finish, Qt::QueuedConnection);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &done, finish, Qt::QueuedConnection);
  clock.singleShot(limit, &done, finish);
  token.whenCancelled(&done, finish);
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  co_await done;
  // The socket's state decides, not what ended the wait: a refusal, the time limit and a cancel
  // all leave it unconnected and so share the answer false.
  const bool connected = socket.state() == QAbstractSocket::ConnectedState;
  socket.abort();
  co_return connected;
}

std::optional<int> freeLocalPort() {
  QTcpServer listener;
  if (!listener.listen(QHostAddress(QHostAddress::LocalHost), 0)) return std::nullopt;
  const int port = listener.serverPort();
  listener.close();
  return port;
}

}  // namespace kalo::app
