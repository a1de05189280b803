// standin-service: an HTTPS service for tests. It listens on loopback
// addresses, one per host name, with certificates from a CA made at start,
// answers by rules given on standard input, and records every request.
//
//   standin-service --ca-out FILE [--port N] [--control PORT] [--signin OPTIONS]
//                   --host NAME=ADDRESS[,san=NAME]...[,untrusted][,tls=1.1|1.1+] ...
//
// Each --host gets a certificate for NAME and every san= name, issued by the
// CA written to FILE; with ",untrusted" by a second CA made at start and
// written nowhere, so a client that trusts FILE refuses it. With ",tls=1.1"
// its listener offers TLS 1.1 alone, with ",tls=1.1+" TLS 1.1 or later
// (else TLS 1.2 or later); OpenSSL itself takes TLS 1.1 only at security
// level 0, which an OPENSSL_CONF file can set for this program. With --port 0
// (the default) each listener takes a free port. On start it prints one line
// per listener, {"host":…,"address":…,"port":…}, then {"ready":true}.
// Commands on standard input, one JSON object per line, each answered by one
// line: {"op":"rule",…fields of a rule…}, {"op":"clear"}, {"op":"requests"},
// {"op":"connections"}.
// With --control PORT (0 for a free one) the commands may also come over
// one TCP connection at a time to 127.0.0.1:PORT, each answered on it, for a
// test program that cannot hold this program's standard input (a Windows
// test under Wine); the port is printed as {"control":PORT} before ready.
//
// Rule fields: "path" (required); "host", "method" ("*", the default, for
// any); "header": [NAME, VALUE] (only a request carrying it: NAME in any case,
// VALUE exactly); "query": [NAME, VALUE] (only a request whose query has that
// parameter with that decoded value); "bodyMember": [NAME, VALUE] (only a
// request whose body is a JSON object with a text member NAME of VALUE);
// "status" (200); "headers": [[NAME, VALUE]…]; "body";
// "surveyBytes" (after the body, the first N bytes of the survey sequence,
// byte i being i mod 256: 32768 of them are a quality node's survey object);
// "extraBodyBytes" ('x' bytes after those); "deflate" (the body goes
// zlib-compressed with "Content-Encoding: deflate"); "chunked" (chunked
// transfer coding, no content length); "delayMs" (before the answer);
// "bodyDelayMs" (the head goes out, the body this much later);
// "bodyDelayAt" (with "bodyDelayMs": this many body bytes go with the head,
// the rest after the delay); "drop" (close without an answer); "cutAt" (the
// head and this many body bytes go out, then the connection closes); "file"
// (a file's path: its bytes are the body, streamed, chunked with "chunked",
// and a request carrying "Range: bytes=N-" with N below its size gets 206
// with the bytes from N and their Content-Range, unless "ignoreRange");
// "keepOpen"
// (no "Connection: close", and the connection takes further requests);
// "times" (answers only this many requests, after which older rules apply;
// 0, the default, for no limit); "acknowledge": "all", "none" or a count N
// (for the load upload: the body becomes {"acknowledged": [the "id" texts of
// the first N objects of the request body's "events"]} with a JSON content
// type, or 422 "INVALID_REQUEST" for a body without an "events" list; not
// with "body"). "headers" may name a header twice; a redirect is a "status"
// of 3xx with a "Location" among them. A HEAD request gets the head alone,
// its Content-Length that of the body a GET would get. The newest matching
// rule answers; a request no rule matches gets 404, except POST
// /v1/auto/quality/load, which is answered as with "acknowledge": "all".
// A request record: {"host", "method", "path", "query", "headers": [[NAME,
// VALUE]…], "body", "clientPort"}, clientPort being the peer's TCP port, the
// same for requests that shared a connection.
// A connection record, one per TCP connection a listener accepted:
// {"host", "clientPort", "encrypted" (its handshake ended), "received" (any
// request byte came through it)}. "clear" empties both records.
//
// Sign-in mode: {"op":"signin",…options} (or --signin with the options as a
// JSON object, "{}" for the defaults) serves the sign-in and account
// endpoints with state, on every host, for requests no rule matches; a new
// "signin" command starts it afresh. Options: "emailCodeLength" (6 or 4, for
// e-mail codes only), "challengeLifetimeSeconds" (600; 0 makes every code
// expired at once), "subscription" (the object GET /v1/account reports, or
// null), "fixedCodes" ({LOGIN: CODE}: every challenge for that e-mail
// address, Telegram id or username gets CODE, for demonstrations),
// "supportAutoReply", "assistant" (true: the notice and chat endpoints answer for signed-in
// sessions: no notices, the switches as last stored, a conversation whose
// assistant gives one fixed reply; the photo limit and guest messages for
// anyone). Errors answer {"detail":{"code":…,"message":…}}; a
// body that is not a JSON object, or lacks a member of the right type, gets 422 "INVALID_REQUEST"; a fault in the mode
// itself 500 "STANDIN_FAULT".
//   POST /v1/auth/tolva/otp/request {"email"}, POST /v1/auth/telegram/otp/
//     request {"telegram_id": positive integer} or {"username"}: a challenge
//     with a random code → 200 {"challenge_id", "resend_after_seconds": 60,
//     "expires_in_seconds": the lifetime, "code_length"}.
//   POST /v1/auth/{tolva|telegram}/otp/verify {"challenge_id", "code",
//     "device": the six texts of a device record}: needs the header
//     X-KALO-Auto-Capabilities (else 400 "CAPABILITIES_REQUIRED"); an unknown,
//     used or other-method challenge or a wrong code → 400 "OTP_WRONG", an
//     expired one → 400 "OTP_EXPIRED"; else the challenge is used up and a
//     session opens → 200 {"access_token", "refresh_token", "expires_in": 900,
//     "account": {"id", "email" (or null), "email_verified", "locale": "en",
//     "has_telegram"}, "device": {"id", "platform", "name"}}. Each login (an
//     e-mail, a Telegram id or username) has its own account, from id 1001;
//     each install id its own device id. Tokens are "header.payload.signature"
//     in base64url; the access payload holds "sub", "device_id",
//     "device_generation" and a random "jti", the signature is random.
//   POST /v1/auth/refresh {"refresh_token"}: a session's current refresh
//     token → 200 {"access_token", "refresh_token", "expires_in": 900}, and
//     the session's old pair stops working; any other → 401 "REFRESH_INVALID".
//   POST /v1/auth/logout, "Authorization: Bearer ACCESS": closes the session
//     of that access token, even a stale one → 204; else 401 "TOKEN_INVALID".
//   GET /v1/account, same header → 200 {"id", "email", "email_verified",
//     "locale", "has_telegram", "subscription"}; DELETE /v1/account → 204,
//     the account and all its sessions gone. An unknown or missing token →
//     401 "TOKEN_INVALID", a stale one → 401 "TOKEN_EXPIRED".
//   GET /v1/auth/methods → 200 {"email": true, "tolva_otp": true,
//     "telegram_username": true}.
// Its commands: {"op":"signinState"} → {"ok":true, "signin": {"challenges":
// [{"challenge_id", "method", "login", "code", "expired", "used"}…],
// "accessToken", "refreshToken" (of the newest open session, or null),
// "sessions" (how many are open), "accounts": [{"id", "email",
// "has_telegram"}…], "device" (the last device record verified),
// "capabilities" (the last verify's X-KALO-Auto-Capabilities, or null),
// "logoutReceived", "logoutCount", "refreshCount" (accepted),
// "refreshRefusedCount"}}; {"op":"staleAccess"}: the newest session's access
// token is refused as expired until the next refresh; {"op":"expireChallenges"}:
// every code so far is expired; {"op":"staffReply","content", "account"
// (optional: the newest session's)}: an unread support staff message →
// {"ok":true,"message"}. "clear" leaves the sign-in mode as it is.
// With "assistant", the support chat of a signed-in session, its messages
// {"id", "operator", "read" (staff only), "content", "created_at"}:
//   GET /v1/chat/support[?before=ID] → 200 {"messages": the newest 20 (older
//     than ID), "more"}; POST /v1/chat/support {"content", "request_id"} →
//     200 the stored message, the same one again for a known request id;
//   POST /v1/chat/support/read {"ids"} → 200, those staff messages read;
//   GET /v1/chat/support/unread → 200 {"unread"}. "supportAutoReply": true
//   answers every message with a staff message, for the demo.
// A signed-in assistant reply carries one "open_url" action, the help page.
#include "testing/standin-service/service.h"
#include "testing/standin-service/test_pki.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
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
  std::string tls;  // "1.1", "1.1+" or empty for the default
};

// The command connection being answered, if any; else standard output.
QTcpSocket* controlPeer = nullptr;

void say(const nlohmann::json& line) {
  if (controlPeer != nullptr) {
    controlPeer->write(QByteArray::fromStdString(line.dump() + "\n"));
    controlPeer->flush();
    return;
  }
  std::cout << line.dump() << std::endl;
}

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
    } else if (part == "tls=1.1" || part == "tls=1.1+") {
      host.tls = part.substr(4);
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
  if (j.contains("query")) {
    const nlohmann::json& query = j.at("query");
    if (!query.is_array() || query.size() != 2 || query.at(0).get<std::string>().empty()) {
      throw std::invalid_argument("query must be [name, value]");
    }
    rule.query = {query.at(0).get<std::string>(), query.at(1).get<std::string>()};
  }
  if (j.contains("bodyMember")) {
    const nlohmann::json& member = j.at("bodyMember");
    if (!member.is_array() || member.size() != 2 || member.at(0).get<std::string>().empty()) {
      throw std::invalid_argument("bodyMember must be [name, value]");
    }
    rule.bodyMember = {member.at(0).get<std::string>(), member.at(1).get<std::string>()};
  }
  rule.status = j.value("status", 200);
  for (const auto& header : j.value("headers", nlohmann::json::array())) {
    rule.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  rule.body = j.value("body", std::string());
  rule.surveyBytes = j.value("surveyBytes", std::size_t{0});
  rule.extraBodyBytes = j.value("extraBodyBytes", std::size_t{0});
  rule.deflate = j.value("deflate", false);
  rule.chunked = j.value("chunked", false);
  rule.delayMs = j.value("delayMs", 0);
  rule.bodyDelayMs = j.value("bodyDelayMs", 0);
  rule.bodyDelayAt = j.value("bodyDelayAt", std::size_t{0});
  rule.drop = j.value("drop", false);
  if (j.contains("cutAt")) rule.cutAt = j.at("cutAt").get<std::size_t>();
  rule.file = j.value("file", std::string());
  rule.ignoreRange = j.value("ignoreRange", false);
  if (!rule.file.empty() && !rule.body.empty()) throw std::invalid_argument("give a body or a file, not both");
  rule.keepOpen = j.value("keepOpen", false);
  rule.times = j.value("times", 0);
  if (j.contains("acknowledge")) {
    const nlohmann::json& acknowledge = j.at("acknowledge");
    if (acknowledge == "all") {
      rule.acknowledge = kalo::standin::kAcknowledgeAll;
    } else if (acknowledge == "none") {
      rule.acknowledge = 0;
    } else if (acknowledge.is_number_unsigned()) {
      rule.acknowledge = acknowledge.get<std::size_t>();
    } else {
      throw std::invalid_argument("acknowledge must be \"all\", \"none\" or a count");
    }
    if (!rule.body.empty()) throw std::invalid_argument("acknowledge makes the body: give no body with it");
  }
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
    } else if (op == "connections") {
      say({{"ok", true}, {"connections", service.connections()}});
    } else if (op == "signin") {
      service.enableSignIn(command);
      say({{"ok", true}});
    } else if (op == "signinState" || op == "staleAccess" || op == "expireChallenges" || op == "staffReply") {
      kalo::standin::SignIn* signIn = service.signIn();
      if (signIn == nullptr) throw std::logic_error("the sign-in mode is off");
      if (op == "signinState") {
        say({{"ok", true}, {"signin", signIn->state()}});
        return;
      }
      if (op == "staffReply") {
        if (!command.contains("content") || !command["content"].is_string())
          throw std::invalid_argument("staffReply needs a content text");
        std::optional<long long> account;
        if (command.contains("account")) account = command["account"].get<long long>();
        say({{"ok", true}, {"message", signIn->staffReply(command["content"].get<std::string>(), account)}});
        return;
      }
      if (op == "staleAccess") signIn->staleAccess();
      if (op == "expireChallenges") signIn->expireChallenges();
      say({{"ok", true}});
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
  int controlPort = -1;  // no command connection
  std::vector<HostSpec> hosts;
  nlohmann::json signInOptions;  // null: the sign-in mode is off
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + arg);
    if (arg == "--ca-out") {
      caOut = argv[++i];
    } else if (arg == "--port") {
      port = static_cast<quint16>(std::stoi(argv[++i]));
    } else if (arg == "--control") {
      controlPort = std::stoi(argv[++i]);
    } else if (arg == "--host") {
      hosts.push_back(parseHost(argv[++i]));
    } else if (arg == "--signin") {
      signInOptions = nlohmann::json::parse(argv[++i], nullptr, false);
      if (!signInOptions.is_object()) fail("--signin needs a JSON object");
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
  if (signInOptions.is_object()) {
    try {
      service.enableSignIn(signInOptions);
    } catch (const std::exception& e) {
      fail(std::string("--signin: ") + e.what());
    }
  }
  for (const HostSpec& host : hosts) {
    std::vector<std::string> names{host.name};
    names.insert(names.end(), host.sans.begin(), host.sans.end());
    kalo::standin::IssuedCertificate issued = (host.untrusted ? untrusted : authority).issue(names);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(issued.certificatePem)));
    tls.setPrivateKey(QSslKey(QByteArray::fromStdString(issued.keyPem), QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!host.tls.empty()) {
      // Old versions on purpose, for clients that must refuse them.
      QT_WARNING_PUSH
      QT_WARNING_DISABLE_DEPRECATED
      tls.setProtocol(host.tls == "1.1" ? QSsl::TlsV1_1 : QSsl::TlsV1_1OrLater);
      QT_WARNING_POP
    }
    auto* listener = new QSslServer(&service);
    listener->setSslConfiguration(tls);
    QObject::connect(listener, &QSslServer::startedEncryptionHandshake, &service,
                     [&service](QSslSocket* socket) { service.watchConnection(socket); });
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
  QTcpServer control;
  if (controlPort >= 0) {
    if (!control.listen(QHostAddress::LocalHost, static_cast<quint16>(controlPort)))
      fail("cannot listen for commands: " + control.errorString().toStdString());
    QObject::connect(&control, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* peer = control.nextPendingConnection()) {
        auto buffered = std::make_shared<std::string>();
        QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&service, peer, buffered] {
          buffered->append(peer->readAll().toStdString());
          std::size_t lf;
          while ((lf = buffered->find('\n')) != std::string::npos) {
            controlPeer = peer;
            handleCommand(service, buffered->substr(0, lf));
            controlPeer = nullptr;
            buffered->erase(0, lf + 1);
          }
        });
      }
    });
    say({{"control", control.serverPort()}});
  }
  say({{"ready", true}});
  return app.exec();
}
