#include "testing/standin-service/service.h"

#include <QHttpServerRequest>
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

QByteArray bodyOf(const Rule& rule) {
  QByteArray body = QByteArray::fromStdString(rule.body);
  body.append(QByteArray(static_cast<qsizetype>(rule.extraBodyBytes), 'x'));
  return body;
}

QByteArray headOf(const Rule& rule, qsizetype bodySize) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(rule.status) + " Scripted\r\n";
  for (const auto& [name, value] : rule.headers) {
    out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  out += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
  if (!rule.keepOpen) out += "Connection: close\r\n";
  return out + "\r\n";
}

// Timers run with the socket as their context, so none fires after it is gone.
void answer(QTcpSocket* socket, const Rule& rule) {
  if (rule.drop) {
    socket->abort();
    return;
  }
  const QByteArray body = bodyOf(rule);
  socket->write(headOf(rule, body.size()));
  auto rest = [socket, body, keepOpen = rule.keepOpen] {
    socket->write(body);
    if (!keepOpen) socket->disconnectFromHost();
  };
  if (rule.bodyDelayMs > 0) {
    QTimer::singleShot(rule.bodyDelayMs, socket, rest);
  } else {
    rest();
  }
}

bool carries(const QHttpServerRequest& request, const std::pair<std::string, std::string>& header) {
  if (header.first.empty()) return true;
  const QByteArray name = QByteArray::fromStdString(header.first);
  const QByteArray value = QByteArray::fromStdString(header.second);
  for (const auto& [n, v] : request.headers()) {
    if (n.compare(name, Qt::CaseInsensitive) == 0 && v == value) return true;
  }
  return false;
}

}  // namespace

void Service::addListener(const QHostAddress& address, quint16 port, const std::string& host) {
  hosts_.insert({address.toString(), port}, host);
}

void Service::watchConnection(QSslSocket* socket) {
  const std::size_t index = connections_.size();
  connections_.push_back({{"host", hosts_.value({socket->localAddress().toString(), socket->localPort()}, "unknown")},
                          {"clientPort", socket->peerPort()},
                          {"encrypted", false},
                          {"received", false}});
  // Connected before the HTTP server takes the socket, so these run before
  // it reads anything. A record cleared meanwhile is not written.
  const std::size_t generation = generation_;
  QObject::connect(socket, &QSslSocket::encrypted, this, [this, index, generation] {
    if (generation == generation_) connections_[index]["encrypted"] = true;
  });
  QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket, index, generation] {
    if (generation == generation_ && socket->bytesAvailable() > 0) connections_[index]["received"] = true;
  });
}

void Service::clear() {
  rules_.clear();
  used_.clear();
  requests_ = nlohmann::json::array();
  connections_ = nlohmann::json::array();
  ++generation_;
}

const Rule* Service::match(const std::string& host, const std::string& method, const QHttpServerRequest& request) {
  const std::string path = request.url().path().toStdString();
  used_.resize(rules_.size(), 0);
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Rule& rule = rules_[i];
    if (rule.times > 0 && used_[i] >= rule.times) continue;
    if ((rule.host == "*" || rule.host == host) && (rule.method == "*" || rule.method == method) && rule.path == path &&
        carries(request, rule.header)) {
      ++used_[i];
      return &rule;
    }
  }
  return nullptr;
}

bool Service::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const std::string host = hosts_.value({socket->localAddress().toString(), socket->localPort()}, "unknown");
  const std::string method = methodName(request.method());
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers()) headers.push_back({name.toStdString(), value.toStdString()});
  requests_.push_back({{"host", host},
                       {"method", method},
                       {"path", request.url().path().toStdString()},
                       {"query", request.url().query().toStdString()},
                       {"headers", headers},
                       {"body", request.body().toStdString()},
                       {"clientPort", socket->peerPort()}});

  const Rule* rule = match(host, method, request);
  Rule chosen;
  std::optional<SignIn::Reply> signedIn;
  if (rule == nullptr && signIn_) {
    try {
      signedIn = signIn_->handle(method, request.url().path().toStdString(), headers, request.body().toStdString());
    } catch (const std::exception& e) {  // a fault here must not end the service
      signedIn =
          SignIn::Reply{500, nlohmann::json{{"detail", {{"code", "STANDIN_FAULT"}, {"message", e.what()}}}}.dump()};
    }
  }
  if (rule != nullptr) {
    chosen = *rule;
  } else if (signedIn) {
    chosen.status = signedIn->status;
    chosen.body = signedIn->body;
    if (!chosen.body.empty()) chosen.headers.emplace_back("Content-Type", "application/json");
  } else {
    chosen.status = 404;
    chosen.body = "no rule";
  }
  if (chosen.delayMs > 0) {
    QTimer::singleShot(chosen.delayMs, socket, [socket, chosen] { answer(socket, chosen); });
  } else {
    answer(socket, chosen);
  }
  return true;
}

void Service::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) { socket->abort(); }

}  // namespace kalo::standin
