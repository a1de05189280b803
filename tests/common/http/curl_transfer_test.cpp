#include "common/http/curl_transfer.h"

#include "common/text.h"
#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kalo::http {
namespace {

using namespace std::chrono_literals;
using testing_support::StandinService;

const std::string kHost = "service.test.invalid";

// A loopback TCP listener on an unused port, optionally serving each
// connection on a thread of its own; closes everything when destroyed.
class Listener {
 public:
  using Serve = std::function<void(int client, const std::atomic<bool>& stopping)>;

  explicit Listener(Serve serve = {}) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        if (serve_) workers_.emplace_back([this, client] { serve_(client, stopping_); });
      }
    });
  }
  ~Listener() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Reads up to the end of a request head; empty on a closed connection.
std::string readHead(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 8192 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return {};
}

// Copies bytes both ways until either side closes; after `upstreamLimit`
// bytes from the client it stops reading from the client.
void pipeBoth(int client, int upstream, std::size_t upstreamLimit, const std::atomic<bool>& stopping) {
  std::size_t forwarded = 0;
  char buffer[16384];
  while (!stopping) {
    pollfd fds[2] = {{client, short(forwarded < upstreamLimit ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const std::size_t room = std::min(sizeof buffer, upstreamLimit - forwarded);
      ssize_t n = ::recv(client, buffer, room, 0);
      if (n <= 0 || ::send(upstream, buffer, std::size_t(n), MSG_NOSIGNAL) != n) return;
      forwarded += std::size_t(n);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(client, buffer, std::size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

// An HTTP CONNECT proxy that records each requested target and tunnels to
// the loopback address given for it.
class ConnectProxy {
 public:
  ConnectProxy(std::string target, std::string address, int port, std::size_t upstreamLimit = SIZE_MAX)
      : listener_([=, this](int client, const std::atomic<bool>& stopping) {
          std::string head = readHead(client);
          const std::size_t end = head.find(" HTTP/1.1\r\n");
          if (!head.starts_with("CONNECT ") || end == std::string::npos) return;
          std::string asked = head.substr(8, end - 8);
          {
            std::lock_guard lock(mutex_);
            targets_.push_back(asked);
          }
          if (asked != target) {
            ::send(client, "HTTP/1.1 403 Forbidden\r\n\r\n", 28, MSG_NOSIGNAL);
            return;
          }
          int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(std::uint16_t(port));
          ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
          if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
            ::send(client, established, sizeof established - 1, MSG_NOSIGNAL);
            pipeBoth(client, upstream, upstreamLimit, stopping);
          }
          ::close(upstream);
        }) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
  Listener listener_;  // last: its threads stop before the rest goes
};

class HttpLayer : public ::testing::Test {
 protected:
  HttpLayer() : service_({{kHost, "127.0.0.5", {"alias.test.invalid"}}}) {}

  Result get(Request request, const std::function<bool()>& stop = {}) {
    if (request.url.empty()) request.url = "https://" + kHost + "/thing";
    return perform(std::move(request), stop, &service_.routing());
  }
  static Error::Kind kindOf(const Result& r) {
    return std::holds_alternative<Error>(r) ? std::get<Error>(r).kind : Error::Kind::Setup;
  }
  static Error errorOf(const Result& r) {
    if (std::holds_alternative<Error>(r)) return std::get<Error>(r);
    ADD_FAILURE() << "the request succeeded";
    return Error{Error::Kind::Setup, "succeeded"};
  }
  // The service's own listener, from its "host:443:address:port" routing.
  std::pair<std::string, int> serviceAddress() {
    const std::string& entry = service_.routing().connectTo.at(0);
    const std::size_t portAt = entry.rfind(':');
    const std::size_t addressAt = entry.rfind(':', portAt - 1);
    return {entry.substr(addressAt + 1, portAt - addressAt - 1), std::stoi(entry.substr(portAt + 1))};
  }
  // Routing that sends kHost to a loopback port of the test's own.
  TestRouting routedTo(int port) {
    return TestRouting{{kHost + ":443:127.0.0.1:" + std::to_string(port)}, service_.caFile()};
  }

  StandinService service_;
};

TEST_F(HttpLayer, ReadsStatusHeadersAndBody) {
  service_.rule({{"path", "/thing"},
                 {"status", 201},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"X-Twice", "first"}),
                                                    nlohmann::json::array({"x-twice", "second"})})},
                 {"body", "hello"}});
  Result result = get({});
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("x-TWICE"), "first");
  EXPECT_FALSE(r.truncated);
}

TEST_F(HttpLayer, IgnoresProxyVariables) {
  service_.rule({{"path", "/thing"}, {"body", "direct"}});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  Result result = get({});
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "direct");
}

TEST_F(HttpLayer, RefusesACertificateOutsideTheTrustedRoots) {
  service_.rule({{"path", "/thing"}});
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting noCa{service_.routing().connectTo, ""};
  Error error = errorOf(perform(request, {}, &noCa));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::TlsFailed) << error.message;
  EXPECT_TRUE(error.nothingSent);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, ARefusedConnectionSendsNothing) {
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting closed = routedTo(closedPort());
  Error error = errorOf(perform(request, {}, &closed));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::ConnectFailed) << error.message;
  EXPECT_TRUE(error.nothingSent);
}

TEST_F(HttpLayer, AStalledHandshakeIsAConnectTimeout) {
  Listener silent;  // accepts and never answers
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.connectTimeout = 300ms;
  request.receiveTimeout = 100ms;  // not yet in force while connecting
  TestRouting routing = routedTo(silent.port());
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(perform(request, {}, &routing));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::ConnectTimeout) << error.message;
  EXPECT_TRUE(error.nothingSent);
}

TEST_F(HttpLayer, ALateAnswerIsAReceiveTimeoutAfterSending) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.receiveTimeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(get(request));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::ReceiveTimeout) << error.message;
  EXPECT_FALSE(error.nothingSent);
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(HttpLayer, AnAnswerWithinTheReceiveTimeoutArrives) {
  service_.rule({{"path", "/thing"}, {"delayMs", 100}, {"body", "soon"}});
  Request request;
  request.receiveTimeout = 1500ms;
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "soon");
}

TEST_F(HttpLayer, TheWholeTransferTimeoutIsToldApart) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.timeout = 300ms;
  Error error = errorOf(get(request));
  EXPECT_EQ(error.detail, Error::Detail::TransferTimeout) << error.message;
  EXPECT_FALSE(error.nothingSent);
}

TEST_F(HttpLayer, RefusesHeadersThatCouldEndTheirLine) {
  service_.rule({{"path", "/thing"}});
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    for (bool inName : {true, false}) {
      Request request;
      request.headers = {inName ? Header{"X-" + bad, "v"} : Header{"X-Fine", bad}};
      Error error = errorOf(get(request));
      EXPECT_EQ(error.kind, Error::Kind::Setup) << error.message;
      EXPECT_TRUE(error.nothingSent);
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, AnEmptyBodyCarriesNoContentType) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<Header> headers;
    std::string contentType;    // as received, "" for none
    std::string contentLength;  // as received, "" for none
  };
  const std::vector<Case> cases = {
      {"POST", "", {}, "", "0"},
      {"DELETE", "", {}, "", ""},
      {"GET", "", {}, "", ""},
      {"POST", "{}", {}, "", "2"},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "application/json", "2"},
  };
  for (const Case& c : cases) {
    service_.rule({{"path", "/thing"}, {"method", c.method}});
    Request request;
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    Result result = get(request);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
    nlohmann::json sent = service_.requests().back();
    std::string contentType, contentLength;
    for (const auto& header : sent["headers"]) {
      if (text::equalIgnoringAsciiCase(header[0].get<std::string>(), "Content-Type")) contentType = header[1];
      if (text::equalIgnoringAsciiCase(header[0].get<std::string>(), "Content-Length")) contentLength = header[1];
    }
    EXPECT_EQ(sent["method"], c.method);
    EXPECT_EQ(sent["body"], c.body) << c.method;
    EXPECT_EQ(contentType, c.contentType) << c.method << " " << c.body;
    EXPECT_EQ(contentLength, c.contentLength) << c.method << " " << c.body;
  }
}

TEST_F(HttpLayer, GoesThroughTheProxyItIsGiven) {
  service_.rule({{"path", "/thing"}, {"body", "via proxy"}});
  auto [address, port] = serviceAddress();
  ConnectProxy proxy(kHost + ":443", address, port);
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.proxy = proxy.address();
  TestRouting caOnly{{}, service_.caFile()};  // the name is resolved by the proxy alone
  Result result = perform(request, {}, &caOnly);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "via proxy");
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{kHost + ":443"}));
}

TEST_F(HttpLayer, TellsAProxyFailureApart) {
  auto [address, port] = serviceAddress();
  ConnectProxy proxy("elsewhere.test.invalid:443", address, port);  // refuses kHost
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting caOnly{{}, service_.caFile()};
  for (std::string via : {proxy.address(), "127.0.0.1:" + std::to_string(closedPort())}) {
    request.proxy = via;
    Error error = errorOf(perform(request, {}, &caOnly));
    EXPECT_EQ(error.kind, Error::Kind::Transport);
    EXPECT_EQ(error.detail, Error::Detail::ProxyConnectFailed) << error.message;
    EXPECT_TRUE(error.nothingSent);
  }
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, RefusesAMalformedProxyAddress) {
  for (std::string bad : {"proxy", "http://proxy:8080", "proxy:0", "proxy:99999", "user@proxy:80", ":80", "[::1:80"}) {
    Request request;
    request.proxy = bad;
    Error error = errorOf(get(request));
    EXPECT_EQ(error.kind, Error::Kind::Setup) << bad;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, AStalledUploadIsASendTimeout) {
  service_.rule({{"path", "/thing"}, {"method", "POST"}});
  auto [address, port] = serviceAddress();
  // The tunnel carries the handshake and the first part of the request,
  // then stops taking bytes from the client.
  ConnectProxy proxy(kHost + ":443", address, port, 65536);
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.method = "POST";
  request.body.assign(64u << 20, 'b');  // more than the socket buffers hold
  request.proxy = proxy.address();
  request.sendTimeout = 300ms;
  request.receiveTimeout = 60s;
  request.timeout = 30s;
  TestRouting caOnly{{}, service_.caFile()};
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(perform(request, {}, &caOnly));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::SendTimeout) << error.message;
  EXPECT_FALSE(error.nothingSent);
}

TEST_F(HttpLayer, ShowsThePeerCertificateBeforeSendingAndStopsWhenRefused) {
  service_.rule({{"path", "/thing"}});
  PeerCertificate seen;
  Request request;
  request.checkPeer = [&](const PeerCertificate& peer) {
    seen = peer;
    return false;
  };
  Error error = errorOf(get(request));
  EXPECT_EQ(error.kind, Error::Kind::PeerRejected);
  EXPECT_TRUE(error.nothingSent);
  EXPECT_EQ(seen.serverName, kHost);
  EXPECT_TRUE(seen.chainVerified);
  EXPECT_TRUE(seen.hasPeerCertificate);
  EXPECT_EQ(seen.dnsNames, (std::vector<std::string>{kHost, "alias.test.invalid"}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, TimesOut) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.timeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(get(request)), Error::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

TEST_F(HttpLayer, StopsWhenAsked) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  auto begun = std::chrono::steady_clock::now();
  auto stop = [&] { return std::chrono::steady_clock::now() - begun > 200ms; };
  Error error = errorOf(get({}, stop));
  EXPECT_EQ(error.kind, Error::Kind::Cancelled);
  EXPECT_EQ(error.detail, Error::Detail::Cancelled);
  EXPECT_FALSE(error.nothingSent);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

TEST_F(HttpLayer, KeepsTheFirstBytesOfALongBodyWhenAskedTo) {
  service_.rule({{"path", "/thing"}, {"extraBodyBytes", 20000}});
  Request request;
  request.maxBodyBytes = 16384;
  request.overflow = Request::Overflow::Truncate;
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body.size(), 16384u);
  EXPECT_TRUE(std::get<Response>(result).truncated);

  request.overflow = Request::Overflow::Fail;
  EXPECT_EQ(kindOf(get(request)), Error::Kind::BodyTooLarge);
}

TEST_F(HttpLayer, ReportsADroppedConnection) {
  service_.rule({{"path", "/thing"}, {"drop", true}});
  EXPECT_EQ(kindOf(get({})), Error::Kind::Transport);
}

TEST_F(HttpLayer, SendsOnlyHttps) {
  Request request;
  request.url = "http://" + kHost + "/thing";
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_NE(std::get<Error>(result).message.find("not supported"), std::string::npos)
      << std::get<Error>(result).message;
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kalo::http
