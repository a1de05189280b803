// standin-service: an HTTPS service for tests. It listens on loopback
// addresses, one per host name, with certificates from a CA made at start,
// answers by rules given on standard input, and records every request.
//
//   standin-service --ca-out FILE [--port N] --host NAME=ADDRESS[,san=NAME]...[,untrusted] ...
//
// Each --host gets a certificate for NAME and every san= name, issued by the
// CA written to FILE; with ",untrusted" by a second CA made at start and
// written nowhere, so a client that trusts FILE refuses it. With --port 0
// (the default) each listener takes a free port. On start it prints one line
// per listener, {"host":…,"address":…,"port":…}, then {"ready":true}.
// Commands on standard input, one JSON object per line, each answered by one
// line: {"op":"rule",…fields of a rule…}, {"op":"clear"}, {"op":"requests"}.
//
// Rule fields: "path" (required); "host", "method" ("*", the default, for
// any); "header": [NAME, VALUE] (only a request carrying it: NAME in any case,
// VALUE exactly); "status" (200); "headers": [[NAME, VALUE]…]; "body";
// "extraBodyBytes" ('x' bytes after the body); "delayMs" (before the
// answer); "bodyDelayMs" (the head goes out, the body this much later);
// "drop" (close without an answer); "keepOpen" (no "Connection: close", and
// the connection takes further requests). The newest matching rule answers;
// a request no rule matches gets 404.
// A request record: {"host", "method", "path", "query", "headers": [[NAME,
// VALUE]…], "body", "clientPort"}, clientPort being the peer's TCP port, the
// same for requests that shared a connection.
#include "testing/standin-service/service.h"
#include "testing/standin-service/test_pki.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

using kalo::standin::Rule;
using kalo::standin::Service;
using kalo::standin::TestAuthority;

namespace {

struct HostSpec {
  std::string name;
  std::string address;
  std::vector<std::string> sans;
  bool untrusted = false;
};

void say(const nlohmann::json& line) { std::cout << line.dump() << std::endl; }

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "standin-service: " << why << std::endl;
  std::exit(2);
}

HostSpec parseHost(const std::string& spec) {
  HostSpec host;
  auto eq = spec.find('=');
  if (eq == std::string::npos) fail("bad --host " + spec);
  host.name = spec.substr(0, eq);
  std::string rest = spec.substr(eq + 1);
  std::size_t start = 0;
  bool first = true;
  while (start <= rest.size()) {
    std::size_t comma = rest.find(',', start);
    std::string part = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (first) {
      host.address = part;
    } else if (part.rfind("san=", 0) == 0) {
      host.sans.push_back(part.substr(4));
    } else if (part == "untrusted") {
      host.untrusted = true;
    } else {
      fail("bad --host option " + part);
    }
    first = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return host;
}

Rule parseRule(const nlohmann::json& j) {
  Rule rule;
  rule.host = j.value("host", std::string("*"));
  rule.method = j.value("method", std::string("*"));
  rule.path = j.at("path").get<std::string>();
  if (j.contains("header")) {
    const nlohmann::json& header = j.at("header");
    if (!header.is_array() || header.size() != 2 || header.at(0).get<std::string>().empty()) {
      throw std::invalid_argument("header must be [name, value]");
    }
    rule.header = {header.at(0).get<std::string>(), header.at(1).get<std::string>()};
  }
  rule.status = j.value("status", 200);
  for (const auto& header : j.value("headers", nlohmann::json::array())) {
    rule.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  rule.body = j.value("body", std::string());
  rule.extraBodyBytes = j.value("extraBodyBytes", std::size_t{0});
  rule.delayMs = j.value("delayMs", 0);
  rule.bodyDelayMs = j.value("bodyDelayMs", 0);
  rule.drop = j.value("drop", false);
  rule.keepOpen = j.value("keepOpen", false);
  return rule;
}

void handleCommand(Service& service, const std::string& line) {
  nlohmann::json command = nlohmann::json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    say({{"ok", false}, {"error", "not a JSON object"}});
    return;
  }
  const std::string op = command.value("op", std::string());
  try {
    if (op == "rule") {
      service.addRule(parseRule(command));
      say({{"ok", true}});
    } else if (op == "clear") {
      service.clear();
      say({{"ok", true}});
    } else if (op == "requests") {
      say({{"ok", true}, {"requests", service.requests()}});
    } else {
      say({{"ok", false}, {"error", "unknown op"}});
    }
  } catch (const std::exception& e) {
    say({{"ok", false}, {"error", e.what()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string caOut;
  quint16 port = 0;
  std::vector<HostSpec> hosts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + arg);
    if (arg == "--ca-out") {
      caOut = argv[++i];
    } else if (arg == "--port") {
      port = static_cast<quint16>(std::stoi(argv[++i]));
    } else if (arg == "--host") {
      hosts.push_back(parseHost(argv[++i]));
    } else {
      fail("unknown argument " + arg);
    }
  }
  if (caOut.empty() || hosts.empty()) fail("needs --ca-out and at least one --host");

  TestAuthority authority("Kalo Brio test CA");
  QFile ca(QString::fromStdString(caOut));
  if (!ca.open(QIODevice::WriteOnly) || ca.write(authority.certificatePem().c_str()) < 0) fail("cannot write CA");
  ca.close();
  const TestAuthority untrusted("Kalo Brio untrusted CA");  // its certificate goes nowhere

  Service service;
  for (const HostSpec& host : hosts) {
    std::vector<std::string> names{host.name};
    names.insert(names.end(), host.sans.begin(), host.sans.end());
    kalo::standin::IssuedCertificate issued = (host.untrusted ? untrusted : authority).issue(names);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(issued.certificatePem)));
    tls.setPrivateKey(QSslKey(QByteArray::fromStdString(issued.keyPem), QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    auto* listener = new QSslServer(&service);
    listener->setSslConfiguration(tls);
    const QHostAddress address(QString::fromStdString(host.address));
    if (!listener->listen(address, port))
      fail("cannot listen on " + host.address + ": " + listener->errorString().toStdString());
    service.bind(listener);
    service.addListener(address, listener->serverPort(), host.name);
    say({{"host", host.name}, {"address", host.address}, {"port", listener->serverPort()}});
  }

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[65536];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      QCoreApplication::quit();  // the test is gone
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      handleCommand(service, pending.substr(0, lf));
      pending.erase(0, lf + 1);
    }
  });
  say({{"ready", true}});
  return app.exec();
}
