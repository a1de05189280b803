/*
 * Answers HTTP requests by writing raw HTTP/1.1 bytes to the socket, so that tests can get delays,
 * cuts and dropped connections that an ordinary response object would not give. A request is first
 * recorded, then matched against the scripted rules. Without a match it falls back to the load
 * upload answer, then the sign-in mode, then a 404. Each outcome becomes a private copy of a Rule,
 * which answer() or answerFile() sends, at once or from a timer bound to the socket. Connections
 * are recorded separately from the start of their handshake, and a generation counter keeps late
 * signals from writing into records made after a clear.
 */
#include "testing/standin-service/service.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace kalo::standin {
namespace {

// A method outside this list becomes "OTHER", so a rule for any method still matches it, while a
// rule naming the real method does not.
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

// The order is fixed: text, survey bytes, filler, then compression over the whole. With deflate,
// cutAt and bodyDelayAt therefore count compressed bytes.
QByteArray bodyOf(const Rule& rule) {
  QByteArray body = QByteArray::fromStdString(rule.body);
  body.append(QByteArray::fromStdString(surveySequence(rule.surveyBytes)));
  body.append(QByteArray(static_cast<qsizetype>(rule.extraBodyBytes), 'x'));
  if (rule.deflate) body = qCompress(body).mid(4);  // the zlib stream, without Qt's length prefix
  return body;
}

// bodySize is the length announced, not the length sent: callers pass the full size even when they
// cut the body or send none, so a client can tell that something is missing.
QByteArray headOf(const Rule& rule, qsizetype bodySize) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(rule.status) + " Scripted\r\n";
  for (const auto& [name, value] : rule.headers) {
    out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  if (rule.deflate) out += "Content-Encoding: deflate\r\n";
  if (rule.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
  }
  if (!rule.keepOpen) out += "Connection: close\r\n";
  return out + "\r\n";
}

// A piece of the body as it goes on the wire: as it is, or as one chunk.
QByteArray framed(const QByteArray& bytes, bool chunked) {
  // An empty chunk would read as the end of a chunked body, so no bytes give no output. The size
  // is in hexadecimal: 26 bytes go out as "1a", a line break, the bytes and a line break.
  if (!chunked || bytes.isEmpty()) return bytes;
  return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

// Timers run with the socket as their context, so none fires after it is gone.
// A HEAD is answered with the head alone, its length that of the body a GET
// would get.
void answer(QTcpSocket* socket, const Rule& rule, bool headOnly) {
  if (rule.drop) {
    socket->abort();
    return;
  }
  const QByteArray body = bodyOf(rule);
  if (headOnly) {
    socket->write(headOf(rule, body.size()));
    if (!rule.keepOpen) socket->disconnectFromHost();
    return;
  }
  if (rule.cutAt) {
    // With a 100-byte body and a cutAt of 40, the head says Content-Length 100 and 40 bytes
    // follow. A chunked cut leaves out the closing zero chunk. disconnectFromHost() still sends
    // what is queued, where abort() would discard it.
    socket->write(headOf(rule, body.size()) + framed(body.left(static_cast<qsizetype>(*rule.cutAt)), rule.chunked));
    socket->disconnectFromHost();
    return;
  }
  // Without a delay the whole body counts as early. With one, bodyDelayAt is held to the body's
  // size, and its default of 0 sends the head alone first.
  const qsizetype early =
      rule.bodyDelayMs > 0 ? std::min(static_cast<qsizetype>(rule.bodyDelayAt), body.size()) : body.size();
  socket->write(headOf(rule, body.size()) + framed(body.left(early), rule.chunked));
  // The lambda holds copies because the rule passed by reference may be gone when the timer fires.
  // When nothing is late, framed() writes nothing and only the closing chunk and the disconnect
  // remain.
  auto rest = [socket, late = body.mid(early), chunked = rule.chunked, keepOpen = rule.keepOpen] {
    socket->write(framed(late, chunked));
    if (chunked) socket->write("0\r\n\r\n");
    if (!keepOpen) socket->disconnectFromHost();
  };
  if (rule.bodyDelayMs > 0) {
    QTimer::singleShot(rule.bodyDelayMs, socket, rest);
  } else {
    rest();
  }
}

// The start of a "Range: bytes=N-" header, when the request has one.
std::optional<qint64> rangeStart(const QHttpServerRequest& request) {
  // The first Range header decides. For "bytes=500-", 10 characters long, the 3 from position 6
  // give 500. A range with an end, such as "bytes=0-99", or without a number counts as no range,
  // so the whole file is sent.
  for (const auto& [name, value] : request.headers()) {
    if (name.compare("range", Qt::CaseInsensitive) != 0) continue;
    if (!value.startsWith("bytes=") || !value.endsWith('-')) return std::nullopt;
    bool ok = false;
    const qint64 start = value.mid(6, value.size() - 7).toLongLong(&ok);
    return ok && start >= 0 ? std::optional<qint64>(start) : std::nullopt;
  }
  return std::nullopt;
}

// Streams the file of `rule` from `from` on: a piece at a time, the next
// once the socket has sent most of what it holds, so that a large file is
// never read whole. It lives as the socket's child.
class FileStream : public QObject {
 public:
  // answerFile() has already written the head by now, so a file that cannot be opened can no
  // longer become an error status; the connection is aborted instead.
  FileStream(QTcpSocket* socket, const QString& path, qint64 from, std::optional<qint64> cutAt, bool chunked)
      : QObject(socket), socket_(socket), file_(path), left_(cutAt.value_or(-1)), chunked_(chunked) {
    if (!file_.open(QIODevice::ReadOnly) || !file_.seek(from)) {
      socket_->abort();
      return;
    }
    connect(socket_, &QTcpSocket::bytesWritten, this, &FileStream::fill);
    fill();
  }

 private:
  static constexpr qint64 kPiece = 256 * 1024;
  void fill() {
    // Filling pauses once 512 KiB are waiting, and bytesWritten resumes it. That signal also comes
    // while the socket drains after the end, so done_ keeps the ending from being written twice.
    while (!done_ && socket_->bytesToWrite() < 2 * kPiece) {
      // A cut at 300000 reads 262144 bytes, then 37856, then wants 0. The empty piece that results
      // ends the stream just as the end of the file does.
      const qint64 want = left_ >= 0 ? std::min(kPiece, left_) : kPiece;
      const QByteArray piece = want > 0 ? file_.read(want) : QByteArray();
      if (piece.isEmpty()) {
        done_ = true;
        if (chunked_ && left_ < 0) socket_->write("0\r\n\r\n");  // a cut transfer has no end
        socket_->disconnectFromHost();
        return;
      }
      if (left_ >= 0) left_ -= piece.size();
      socket_->write(framed(piece, chunked_));
    }
  }

  QTcpSocket* socket_;
  QFile file_;
  qint64 left_;  // bytes still to send before the cut; -1: no cut
  bool chunked_;
  bool done_ = false;
};

// The answer of a "file" rule: 206 from a range's start, else 200.
void answerFile(QTcpSocket* socket, Rule rule, std::optional<qint64> start, bool headOnly) {
  const qint64 size = QFile(QString::fromStdString(rule.file)).size();
  qint64 from = 0;
  // For a 1000-byte file and a start of 400 the answer is 206 with "bytes 400-999/1000" and a
  // length of 600. A start at or past the size is ignored and gets the whole file with the rule's
  // own status.
  if (start && !rule.ignoreRange && *start < size) {
    from = *start;
    rule.status = 206;
    rule.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  }
  socket->write(headOf(rule, size - from));
  if (headOnly) {
    socket->disconnectFromHost();
    return;
  }
  // The cut counts from where the range starts: from 400 with a cutAt of 100, bytes 400 to 499 go
  // out.
  std::optional<qint64> cut;
  if (rule.cutAt) cut = static_cast<qint64>(*rule.cutAt);
  new FileStream(socket, QString::fromStdString(rule.file), from, cut, rule.chunked);
}

// An empty name means that the rule sets no condition, here and in asks() and holds(). If a header
// is repeated, one matching occurrence is enough.
bool carries(const QHttpServerRequest& request, const std::pair<std::string, std::string>& header) {
  if (header.first.empty()) return true;
  const QByteArray name = QByteArray::fromStdString(header.first);
  const QByteArray value = QByteArray::fromStdString(header.second);
  for (const auto& [n, v] : request.headers()) {
    if (n.compare(name, Qt::CaseInsensitive) == 0 && v == value) return true;
  }
  return false;
}

// Both sides are compared decoded, so "a%20b" in the query matches a rule's "a b".
bool asks(const QHttpServerRequest& request, const std::pair<std::string, std::string>& parameter) {
  if (parameter.first.empty()) return true;
  const QUrlQuery query(request.url());
  const QString name = QString::fromStdString(parameter.first);
  const QString value = QString::fromStdString(parameter.second);
  for (const auto& [n, v] : query.queryItems(QUrl::FullyDecoded)) {
    if (n == name && v == value) return true;
  }
  return false;
}

// A body that is not JSON is no match rather than an error. Only top-level text members count: the
// number 5 does not match "5".
bool holds(const QHttpServerRequest& request, const std::pair<std::string, std::string>& member) {
  if (member.first.empty()) return true;
  const nlohmann::json body = nlohmann::json::parse(request.body().toStdString(), nullptr, false);
  if (!body.is_object()) return false;
  const auto found = body.find(member.first);
  return found != body.end() && found->is_string() && found->get<std::string>() == member.second;
}

// Turns `rule` into the answer to a load upload of `body` that acknowledges
// its first `count` event ids; a body that is no object with an "events"
// list gets 422, as the service refuses it.
void acknowledgeEvents(Rule& rule, const std::string& body, std::size_t count) {
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  rule.headers.emplace_back("Content-Type", "application/json");
  if (!request.is_object() || !request.contains("events") || !request["events"].is_array()) {
    rule.status = 422;
    rule.body = nlohmann::json{{"detail", {{"code", "INVALID_REQUEST"}, {"message", "no events list"}}}}.dump();
    return;
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& event : request["events"]) {
    // The limit applies to ids collected, not events seen: an event without a text id is skipped
    // and uses up none of the count. A count of 0 gives an empty list.
    if (ids.size() >= count) break;
    if (event.is_object() && event.contains("id") && event["id"].is_string()) ids.push_back(event["id"]);
  }
  rule.body = nlohmann::json{{"acknowledged", ids}}.dump();
}

}  // namespace

std::string surveySequence(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(i % 256));
  return out;
}

// Accepted sockets are looked up by their local address and port, so the address must be the
// concrete one clients connect to. Hosts may share a port if their addresses differ.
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

// used_ runs parallel to rules_, so both must be emptied together, or a new rule would inherit an
// old rule's count. The host names stay, since the listeners go on running.
void Service::clear() {
  rules_.clear();
  used_.clear();
  requests_ = nlohmann::json::array();
  connections_ = nlohmann::json::array();
  ++generation_;
}

// A match uses up one of the rule's times, so call this once per request. The pointer leads into
// rules_ and holds only until the rules change.
const Rule* Service::match(const std::string& host, const std::string& method, const QHttpServerRequest& request) {
  const std::string path = request.url().path().toStdString();
  // Rules added since the last match get a count of 0; the others keep theirs.
  used_.resize(rules_.size(), 0);
  // Newest first: a rule with times 2 answers two matching requests, and the third passes on to
  // older rules. The body is parsed last, only when the other conditions hold.
  for (std::size_t i = rules_.size(); i-- > 0;) {
    const Rule& rule = rules_[i];
    if (rule.times > 0 && used_[i] >= rule.times) continue;
    if ((rule.host == "*" || rule.host == host) && (rule.method == "*" || rule.method == method) && rule.path == path &&
        carries(request, rule.header) && asks(request, rule.query) && holds(request, rule.bodyMember)) {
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
  // Recorded before any answer is chosen, so dropped and unmatched requests appear too.
  requests_.push_back({{"host", host},
                       {"method", method},
                       {"path", request.url().path().toStdString()},
                       {"query", request.url().query().toStdString()},
                       {"headers", headers},
                       {"body", request.body().toStdString()},
                       {"clientPort", socket->peerPort()}});

  const Rule* rule = match(host, method, request);
  // Work on a copy: the acknowledge and sign-in answers change it, and a delayed answer must
  // survive a clear() of the rules.
  Rule chosen;
  // A load upload no rule answers is acknowledged whole.
  const bool loadUpload = rule == nullptr && method == "POST" && request.url().path().toStdString() == kLoadUploadPath;
  std::optional<SignIn::Reply> signedIn;
  if (rule == nullptr && !loadUpload && signIn_) {
    try {
      signedIn = signIn_->handle(method, request.url().path().toStdString(), headers, request.body().toStdString(),
                                 request.url().query().toStdString());
    } catch (const std::exception& e) {  // a fault here must not end the service
      signedIn =
          SignIn::Reply{500, nlohmann::json{{"detail", {{"code", "STANDIN_FAULT"}, {"message", e.what()}}}}.dump()};
    }
  }
  if (rule != nullptr) {
    chosen = *rule;
    if (chosen.acknowledge) acknowledgeEvents(chosen, request.body().toStdString(), *chosen.acknowledge);
  } else if (loadUpload) {
    acknowledgeEvents(chosen, request.body().toStdString(), kAcknowledgeAll);
  } else if (signedIn) {
    chosen.status = signedIn->status;
    chosen.body = signedIn->body;
    // An answer without a body, such as a 204, gets no content type.
    if (!chosen.body.empty()) chosen.headers.emplace_back("Content-Type", "application/json");
  } else {
    chosen.status = 404;
    chosen.body = "no rule";
  }
  const bool headOnly = method == "HEAD";
  if (!chosen.file.empty()) {
    // The range is read now because the request may be gone when the timer fires.
    const std::optional<qint64> start = rangeStart(request);
    QTimer::singleShot(chosen.delayMs, socket,
                       [socket, chosen, start, headOnly] { answerFile(socket, chosen, start, headOnly); });
    return true;
  }
  if (chosen.delayMs > 0) {
    QTimer::singleShot(chosen.delayMs, socket, [socket, chosen, headOnly] { answer(socket, chosen, headOnly); });
  } else {
    answer(socket, chosen, headOnly);
  }
  return true;
}

// handleRequest() returns true for every request, its own 404 included, so this is only a fallback
// that closes the connection without an answer.
void Service::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) { socket->abort(); }

}  // namespace kalo::standin
