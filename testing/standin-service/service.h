#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QMap>
#include <QSslSocket>

#include "testing/standin-service/signin.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::standin {

// One scripted answer. A request takes the newest rule that matches its host
// (or "*"), method (or "*"), path and, when the rule names them, header and
// query parameter.
struct Rule {
  std::string host = "*";
  std::string method = "*";
  std::string path;
  // The request must carry this header: the name in any case, the value
  // exactly. An empty name matches every request.
  std::pair<std::string, std::string> header;
  // The request's query must carry this parameter with this value (decoded).
  // An empty name matches every request.
  std::pair<std::string, std::string> query;
  // The request's body must be a JSON object whose member of this name is
  // this text. An empty name matches every request.
  std::pair<std::string, std::string> bodyMember;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t surveyBytes = 0;     // appended to body: the survey sequence's first bytes
  std::size_t extraBodyBytes = 0;  // appended after those as 'x' bytes
  bool deflate = false;            // the body goes zlib-compressed, as "Content-Encoding: deflate"
  bool chunked = false;            // chunked, without a content length
  int delayMs = 0;                 // before the answer
  int bodyDelayMs = 0;             // between the answer's head (and bodyDelayAt bytes) and the rest
  std::size_t bodyDelayAt = 0;     // body bytes that go with the head when bodyDelayMs holds the rest
  bool drop = false;               // close the connection without an answer
  bool keepOpen = false;           // keep the connection for further requests
  int times = 0;                   // answers this many requests, then older rules apply; 0: no limit
  // The head and only this many body bytes go out, then the connection
  // closes: a transfer cut short.
  std::optional<std::size_t> cutAt;
  // A file on disk served as the body, streamed (chunked when `chunked`
  // holds): a request with "Range: bytes=N-" (N below its size) gets 206
  // and the bytes from N on with their Content-Range, unless ignoreRange
  // holds; any other gets 200 and all.
  std::string file;
  bool ignoreRange = false;
  // A load upload's answer: {"acknowledged": the ids of the first N events
  // of the request's body} in place of `body`; none: `body` as it is.
  std::optional<std::size_t> acknowledge;
};

// The load upload's path: what a rule does not answer is acknowledged whole.
inline constexpr char kLoadUploadPath[] = "/v1/auto/quality/load";
inline constexpr std::size_t kAcknowledgeAll = static_cast<std::size_t>(-1);

// The survey object's sequence, of which a quality node's survey object is
// the first 32768 bytes: byte i is i mod 256.
std::string surveySequence(std::size_t bytes);

// The scriptable HTTPS service: every request is recorded and answered by
// the rules; unmatched requests go to the sign-in mode when it is on, and
// get 404 otherwise.
class Service final : public QAbstractHttpServer {
 public:
  // Which host a request reached, by the local address and port it came in on.
  void addListener(const QHostAddress& address, quint16 port, const std::string& host);
  // Records a connection a listener accepted: whether its handshake ended
  // and whether any request byte came through it.
  void watchConnection(QSslSocket* socket);

  void addRule(Rule rule) { rules_.push_back(std::move(rule)); }
  void clear();
  const nlohmann::json& requests() const { return requests_; }
  // One record per accepted connection: {"host", "clientPort", "encrypted",
  // "received"}, in the order they came.
  const nlohmann::json& connections() const { return connections_; }
  // Turns the sign-in mode on with these options, or replaces its options
  // (its state starts afresh). Throws std::invalid_argument for bad options.
  void enableSignIn(const nlohmann::json& options) { signIn_ = std::make_unique<SignIn>(options); }
  SignIn* signIn() { return signIn_.get(); }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  // The newest matching rule, one of its answers used up; nullptr for none.
  const Rule* match(const std::string& host, const std::string& method, const QHttpServerRequest& request);

  QMap<QPair<QString, quint16>, std::string> hosts_;
  std::vector<Rule> rules_;
  std::vector<int> used_;  // answers given by each rule
  nlohmann::json requests_ = nlohmann::json::array();
  nlohmann::json connections_ = nlohmann::json::array();
  std::size_t generation_ = 0;  // counts clears
  std::unique_ptr<SignIn> signIn_;
};

}  // namespace kalo::standin
