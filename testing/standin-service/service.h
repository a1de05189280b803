#pragma once

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QMap>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kalo::standin {

// One scripted answer. A request takes the newest rule that matches its host
// (or "*"), method (or "*"), path and, when the rule names one, header.
struct Rule {
  std::string host = "*";
  std::string method = "*";
  std::string path;
  // The request must carry this header: the name in any case, the value
  // exactly. An empty name matches every request.
  std::pair<std::string, std::string> header;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t extraBodyBytes = 0;  // appended to body as 'x' bytes
  int delayMs = 0;                 // before the answer
  int bodyDelayMs = 0;             // between the answer's head and its body
  bool drop = false;               // close the connection without an answer
  bool keepOpen = false;           // keep the connection for further requests
};

// The scriptable HTTPS service: every request is recorded and answered by
// the rules; unmatched requests get 404.
class Service final : public QAbstractHttpServer {
 public:
  // Which host a request reached, by the local address and port it came in on.
  void addListener(const QHostAddress& address, quint16 port, const std::string& host);

  void addRule(Rule rule) { rules_.push_back(std::move(rule)); }
  void clear();
  const nlohmann::json& requests() const { return requests_; }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  const Rule* match(const std::string& host, const std::string& method, const QHttpServerRequest& request) const;

  QMap<QPair<QString, quint16>, std::string> hosts_;
  std::vector<Rule> rules_;
  nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace kalo::standin
