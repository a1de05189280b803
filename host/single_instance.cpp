/*
 * Decides by a lock file which copy is first and carries requests over a local socket. acquire()
 * comes before the rest: the first copy goes on to listen(), a second to askFirstToShow().
 * accept() gathers one short line per connection and runs onShow_ if it is the known request.
 */
#include "host/single_instance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kalo::host {

QString SingleInstance::runtimeFolder() {
  const QString fromEnvironment = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  // Closed while the lock is still held, so removing the socket file cannot hit that of a copy
  // that takes the lock next.
  server_.close();
  if (lock_) lock_->unlock();
}

QString SingleInstance::lockPath() const { return QDir(folder_).filePath(QString::fromLatin1(kInstanceLockName)); }

QString SingleInstance::socketPath() const { return QDir(folder_).filePath(QString::fromLatin1(kInstanceSocketName)); }

SingleInstance::Outcome SingleInstance::acquire() {
  if (folder_.isEmpty()) {
    error_ = QStringLiteral("there is no runtime folder");
    return Outcome::failed;
  }
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Never stale by age: only a lock whose holder has died is taken over.
  lock_->setStaleLockTime(0);
  // Does not wait. When another copy holds the lock, lock_ stays set but unheld, and unlock() in
  // the destructor then does nothing.
  if (lock_->tryLock(0)) return Outcome::first;
  switch (lock_->error()) {
    case QLockFile::LockFailedError: return Outcome::second;
    case QLockFile::PermissionError:
      error_ = QStringLiteral("the lock file %1 cannot be made: permission denied").arg(lockPath());
      break;
    default: error_ = QStringLiteral("the lock file %1 cannot be made").arg(lockPath()); break;
  }
  lock_.reset();
  return Outcome::failed;
}

bool SingleInstance::listen(std::function<void()> onShow) {
  onShow_ = std::move(onShow);
  // Takes effect only if set before listen().
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket file left there is a dead copy's.
  QLocalServer::removeServer(socketPath());
  if (!server_.listen(socketPath())) {
    error_ = server_.errorString();
    return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
  return true;
}

void SingleInstance::accept() {
  // One signal can stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One line, read as it comes; the request is acted on at its line end
    // or at the end of the connection.
    auto line = std::make_shared<QByteArray>();
    auto act = [this, socket, line] {
      const qsizetype end = line->indexOf('\n');
      const QByteArray request = end >= 0 ? line->left(end) : *line;
      // Aborting can signal the end of the channel; without this, act would run a second time. The
      // deleteLater connection has the socket as receiver and stays.
      socket->disconnect(this);
      socket->abort();
      if (request == kShowRequest && onShow_) onShow_();
    };
    connect(socket, &QLocalSocket::readyRead, this, [socket, line, act] {
      // Reads at most 65 bytes in all, one past the limit: 64 without a line end still wait for
      // more, 65 end the connection.
      line->append(socket->read(kMaxRequestBytes + 1 - line->size()));
      if (line->contains('\n')) {
        act();
      } else if (line->size() > kMaxRequestBytes) {
        socket->abort();  // no request is that long
      }
    });
    connect(socket, &QLocalSocket::readChannelFinished, this, act);
    // Bytes that came before the connect above raised no signal for it, so it is raised here.
    if (socket->bytesAvailable() > 0) emit socket->readyRead();
  }
}

// The timeout holds for each wait, so the default of 2000 ms can add up to 6000. True means the
// bytes were written, not that the window was shown.
bool SingleInstance::askFirstToShow(int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(QByteArray(kShowRequest) + '\n');
  const bool sent = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  // The socket may already be closed, and waiting is not allowed in that state.
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return sent;
}

}  // namespace kalo::host
