#include "testing/standin-service/service.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace kalo::standin {
namespace {

std::string methodName(QHttpServerRequest::Method method) {
  switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    default: return "OTHER";
  }
}

QByteArray responseBytes(const Rule& rule) {
  QByteArray body = QByteArray::fromStdString(rule.body);
  body.append(QByteArray(static_cast<qsizetype>(rule.extraBodyBytes), 'x'));
  QByteArray out = "HTTP/1.1 " + QByteArray::number(rule.status) + " Scripted\r\n";
  for (const auto& [name, value] : rule.headers) {
    out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

void answer(QPointer<QTcpSocket> socket, const Rule& rule) {
  if (!socket) return;
  if (rule.drop) {
    socket->abort();
    return;
  }
  socket->write(responseBytes(rule));
  socket->disconnectFromHost();
}

}  // namespace

void Service::addListener(const QHostAddress& address, quint16 port, const std::string& host) {
  hosts_.insert({address.toString(), port}, host);
}

void Service::clear() {
  rules_.clear();
  requests_ = nlohmann::json::array();
}

const Rule* Service::match(const std::string& host, const std::string& method, const std::string& path) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if ((it->host == "*" || it->host == host) && (it->method == "*" || it->method == method) && it->path == path) {
      return &*it;
    }
  }
  return nullptr;
}

bool Service::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const std::string host = hosts_.value({socket->localAddress().toString(), socket->localPort()}, "unknown");
  const std::string method = methodName(request.method());
  const std::string path = request.url().path().toStdString();
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers()) headers.push_back({name.toStdString(), value.toStdString()});
  requests_.push_back({{"host", host},
                       {"method", method},
                       {"path", path},
                       {"query", request.url().query().toStdString()},
                       {"headers", headers},
                       {"body", request.body().toStdString()}});

  const Rule* rule = match(host, method, path);
  Rule chosen;
  if (rule != nullptr) {
    chosen = *rule;
  } else {
    chosen.status = 404;
    chosen.body = "no rule";
  }
  QPointer<QTcpSocket> guarded(socket);
  if (chosen.delayMs > 0) {
    QTimer::singleShot(chosen.delayMs, this, [guarded, chosen] { answer(guarded, chosen); });
  } else {
    answer(guarded, chosen);
  }
  return true;
}

void Service::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) { socket->abort(); }

}  // namespace kalo::standin
