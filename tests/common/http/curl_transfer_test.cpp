#include "common/http/curl_transfer.h"

#include "common/text.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/standin_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/conf.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kalo::http {
namespace {

using namespace std::chrono_literals;
using testing_support::closedPort;
using testing_support::ConnectProxy;
using testing_support::Listener;
using testing_support::StandinService;

// Names under .invalid are reserved and do not resolve in DNS, so a request gets anywhere only by
// the test's routing or a proxy.
const std::string kHost = "service.test.invalid";

// Runs requests one after another on one multi handle, so that with
// `reuse` a later one may take a connection an earlier one left open.
std::vector<Result> performInTurn(const std::vector<Request>& requests, const TestRouting& routing) {
  std::vector<Result> results;
  // The multi handle holds the connection cache, so it has to outlive the single transfers for a
  // connection to pass from one to the next.
  CURLM* multi = curl_multi_init();
  for (const Request& request : requests) {
    CurlTransfer transfer(request, &routing);
    // What finish is told if the transfer has no handle or cannot be added, so that each request
    // still yields one result.
    CURLcode code = CURLE_FAILED_INIT;
    if (transfer.handle() != nullptr && curl_multi_add_handle(multi, transfer.handle()) == CURLM_OK) {
      int running = 1;
      while (curl_multi_perform(multi, &running) == CURLM_OK && running > 0) {
        // Sleeps until a socket is ready, at most one stall check interval, so the transfer's own
        // time limits are still looked at while nothing moves.
        curl_multi_poll(multi, nullptr, 0, int(kStallCheckInterval.count()), nullptr);
      }
      int left = 0;
      CURLMsg* done = curl_multi_info_read(multi, &left);
      // The message belongs to the multi handle and is void once the easy handle is removed, so
      // its code is copied out first.
      if (done != nullptr && done->msg == CURLMSG_DONE) code = done->data.result;
      // Comes before the transfer is destroyed at the end of the round: an easy handle must leave
      // its multi handle before it is cleaned up.
      curl_multi_remove_handle(multi, transfer.handle());
    }
    results.push_back(transfer.finish(code));
  }
  curl_multi_cleanup(multi);
  return results;
}

// Each test gets its own service with an empty log. Rules add up within a test, and the newest one
// that matches a request answers it.
class HttpLayer : public ::testing::Test {
 protected:
  HttpLayer() : service_({{kHost, "127.0.0.5", {"alias.test.invalid"}}}) {}

  // Takes the request by value and fills in the usual address only if none is set, so a test can
  // reuse its own request unchanged.
  Result get(Request request, const std::function<bool()>& stop = {}) {
    if (request.url.empty()) request.url = "https://" + kHost + "/thing";
    return perform(std::move(request), stop, &service_.routing());
  }
  // A success gives Setup as well, so this serves only where another kind is expected; a test for
  // Setup has to use errorOf.
  static Error::Kind kindOf(const Result& r) {
    return std::holds_alternative<Error>(r) ? std::get<Error>(r).kind : Error::Kind::Setup;
  }
  // On a success it records a failure but still returns an Error, so the caller's further checks
  // run instead of std::get throwing.
  static Error errorOf(const Result& r) {
    if (std::holds_alternative<Error>(r)) return std::get<Error>(r);
    ADD_FAILURE() << "the request succeeded";
    return Error{Error::Kind::Setup, "succeeded"};
  }
  // The service's own listener as "address:port", from its "host:443:address:port" routing.
  std::string serviceAddress() {
    const std::string& entry = service_.routing().connectTo.at(0);
    return entry.substr(entry.rfind(':', entry.rfind(':') - 1) + 1);
  }
  // Routing that sends kHost to a loopback port of the test's own.
  TestRouting routedTo(int port) {
    // The entry has libcurl's CONNECT_TO form, host:port:address:port. The URL and the name
    // checked in the certificate stay kHost's; only the place connected to changes.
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
  // The text after << is evaluated only when the assertion fails, which is when the result does
  // hold an Error. The tests below rely on this too.
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  // The lookup ignores case, and of two headers with the same name it gives the first.
  EXPECT_EQ(r.header("x-TWICE"), "first");
  EXPECT_FALSE(r.truncated);
}

TEST_F(HttpLayer, ARuleNamingAHeaderAnswersOnlyRequestsCarryingIt) {
  using nlohmann::json;
  // The oldest of the three, so it answers only what the two rules with a header pass over.
  service_.rule({{"path", "/thing"}, {"body", "plain"}});
  service_.rule({{"path", "/thing"}, {"header", json::array({"X-Pick", "one"})}, {"body", "one"}});
  service_.rule({{"path", "/thing"}, {"header", json::array({"x-pick", "two"})}, {"body", "two"}});
  struct Case {
    std::vector<Header> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, "plain"},
      {{{"X-Pick", "one"}}, "one"},
      {{{"X-PICK", "two"}}, "two"},    // the name in any case
      {{{"X-Pick", "One"}}, "plain"},  // the value exactly
      {{{"X-Other", "one"}}, "plain"},
  };
  for (const Case& c : cases) {
    Request request;
    request.headers = c.headers;
    Result result = get(request);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
    EXPECT_EQ(std::get<Response>(result).body, c.body) << (c.headers.empty() ? "" : c.headers[0].value);
  }

  // This rule asks for no header, so it matches the request with "X-Pick: one" too and, being
  // newer, comes before the rule made for it.
  service_.rule({{"path", "/thing"}, {"body", "newest"}});  // the newest match still wins
  Request request;
  request.headers = {{"X-Pick", "one"}};
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "newest");
}

TEST_F(HttpLayer, IgnoresProxyVariables) {
  service_.rule({{"path", "/thing"}, {"body", "direct"}});
  // Port 9 on loopback stands for a proxy that does not work: a request that heeded one of the
  // variables would fail instead of reaching the service.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  Result result = get({});
  // Cleared before the first assertion, since a failed ASSERT returns at once and would leave the
  // variables set for the tests that follow.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "direct");
}

TEST_F(HttpLayer, RefusesACertificateOutsideTheTrustedRoots) {
  service_.rule({{"path", "/thing"}});
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting noCa{service_.routing().connectTo, ""};
  // The certificate is judged in the handshake, ahead of the request, so the error must say that
  // nothing was sent and the log must agree.
  Error error = errorOf(perform(request, {}, &noCa));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::TlsFailed) << error.message;
  EXPECT_TRUE(error.nothingSent);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, RefusesAHostWhoseCertificateComesFromAnotherCa) {
  StandinService service({{"trusted.test.invalid", "127.0.0.6"},
                          {.name = "untrusted.test.invalid", .address = "127.0.0.7", .untrusted = true}});
  service.rule({{"path", "/thing"}});
  Request request;
  request.url = "https://trusted.test.invalid/thing";
  // The control: with the same CA file the other host of this service is accepted, so the refusal
  // below comes from the certificate and not from the routing.
  Result trusted = perform(request, {}, &service.routing());
  ASSERT_TRUE(std::holds_alternative<Response>(trusted)) << std::get<Error>(trusted).message;

  request.url = "https://untrusted.test.invalid/thing";
  Error error = errorOf(perform(request, {}, &service.routing()));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::TlsFailed) << error.message;
  EXPECT_TRUE(error.nothingSent);
  EXPECT_TRUE(service.requestsTo("untrusted.test.invalid").empty());
}

// Nobody listens on the port, so the failure comes while connecting, before TLS. A caller can tell
// it from a bad certificate by ConnectFailed in place of TlsFailed.
TEST_F(HttpLayer, ARefusedConnectionSendsNothing) {
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting closed = routedTo(closedPort());
  Error error = errorOf(perform(request, {}, &closed));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::ConnectFailed) << error.message;
  EXPECT_TRUE(error.nothingSent);
}

// The TCP connection succeeds and the TLS handshake then gets no reply, which shows that the
// connect limit covers the handshake as well.
TEST_F(HttpLayer, AStalledHandshakeIsAConnectTimeout) {
  Listener silent;  // accepts and never answers
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.connectTimeout = 300ms;
  // A third of the connect limit: if it ran during the handshake, it would fire first and the
  // detail would be ReceiveTimeout.
  request.receiveTimeout = 100ms;  // not yet in force while connecting
  TestRouting routing = routedTo(silent.port());
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(perform(request, {}, &routing));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::ConnectTimeout) << error.message;
  EXPECT_TRUE(error.nothingSent);
}

// The request reaches the service at once and the answer is due after 3 s, ten times the limit.
// nothingSent must be false here, since the service has the request and may have acted on it.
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

// The counterpart to the test above: a delay of 100 ms under a limit of 1500 ms must not end the
// transfer.
TEST_F(HttpLayer, AnAnswerWithinTheReceiveTimeoutArrives) {
  service_.rule({{"path", "/thing"}, {"delayMs", 100}, {"body", "soon"}});
  Request request;
  request.receiveTimeout = 1500ms;
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "soon");
}

// The receive limit goes on counting after the head: here the head comes promptly and the body
// 1000 ms later, past the 200 ms allowed.
TEST_F(HttpLayer, ABodyLateAfterItsHeadIsAReceiveTimeout) {
  service_.rule({{"path", "/thing"}, {"status", 203}, {"body", "late"}, {"bodyDelayMs", 1000}});
  Request request;
  request.receiveTimeout = 200ms;
  Error error = errorOf(get(request));
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::ReceiveTimeout) << error.message;
  EXPECT_EQ(error.status, 203);  // the head had come
  EXPECT_FALSE(error.nothingSent);

  // The same rule under a longer limit succeeds. The lower bound of 1000 ms proves that the body
  // really was held back, so the first half timed out for that reason.
  request.receiveTimeout = 3000ms;
  auto begun = std::chrono::steady_clock::now();
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1000ms);
}

// Two requests share one multi handle, and the client port the service saw tells whether they
// shared a connection: the same port with keepOpen, a different one without.
TEST_F(HttpLayer, AKeepOpenAnswerLeavesItsConnectionToTheNextRequest) {
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.reuse = true;
  for (bool keepOpen : {true, false}) {
    service_.rule({{"path", "/thing"}, {"body", "kept"}, {"keepOpen", keepOpen}});
    for (const Result& result : performInTurn({request, request}, service_.routing())) {
      ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
      EXPECT_EQ(std::get<Response>(result).body, "kept");
      EXPECT_EQ(std::get<Response>(result).header("Connection").has_value(), !keepOpen);
    }
    // The log grows over both rounds, so the last two entries are the pair just sent.
    const nlohmann::json sent = service_.requests();
    ASSERT_GE(sent.size(), 2u);
    const nlohmann::json& first = sent[sent.size() - 2];
    // Guards the comparison below: if no port were recorded, two zeros would pass for a shared
    // connection.
    EXPECT_GT(first["clientPort"].get<int>(), 0);
    EXPECT_EQ(first["clientPort"] == sent.back()["clientPort"], keepOpen) << "keepOpen " << keepOpen;
  }
}

// The same late answer as for the receive limit, but with only the whole transfer's limit set, so
// the detail must name that one.
TEST_F(HttpLayer, TheWholeTransferTimeoutIsToldApart) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.timeout = 300ms;
  Error error = errorOf(get(request));
  EXPECT_EQ(error.detail, Error::Detail::TransferTimeout) << error.message;
  EXPECT_FALSE(error.nothingSent);
}

// A line break or a null in a header could end it early and let the rest pass for a header of its
// own. The layer has to turn such a request down while setting up, wherever the character stands.
TEST_F(HttpLayer, RefusesHeadersThatCouldEndTheirLine) {
  service_.rule({{"path", "/thing"}});
  // The last one needs its length given: built from the literal alone, the string would stop at
  // the null and be just "a".
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    for (bool inName : {true, false}) {
      Request request;
      request.headers = {inName ? Header{"X-" + bad, "v"} : Header{"X-Fine", bad}};
      Error error = errorOf(get(request));
      EXPECT_EQ(error.kind, Error::Kind::Setup) << error.message;
      EXPECT_TRUE(error.nothingSent);
    }
  }
  // A name must be a token: no colon, no blank, not empty.
  for (std::string name : {"", "X-A:B", "X A", "X-\x7f"}) {
    // "X-\x7f" ends in the DEL control character, which a token may not hold either.
    Request request;
    request.headers = {{name, "v"}};
    EXPECT_EQ(errorOf(get(request)).kind, Error::Kind::Setup) << name;
  }
  // One check for all the requests above: none of them reached the service.
  EXPECT_TRUE(service_.requests().empty());
}

// libcurl reads "X-Empty:" as an order to leave the header out and sends an empty one only for
// "X-Empty;", so a layer that joined name and value plainly would lose it.
TEST_F(HttpLayer, SendsAnEmptyHeaderValue) {
  service_.rule({{"path", "/thing"}});
  Request request;
  request.headers = {{"X-Empty", ""}};
  ASSERT_TRUE(std::holds_alternative<Response>(get(request)));
  const auto headers = service_.requests().at(0)["headers"];
  bool seen = false;
  // The log keeps each header as a pair of name and value, in the spelling it was received.
  for (const auto& header : headers) seen = seen || (header[0] == "X-Empty" && header[1] == "");
  EXPECT_TRUE(seen) << headers.dump();
}

// libcurl adds a form content type to a POST by itself. The layer must suppress that, with or
// without a body, and send a content type only if the caller gave one.
TEST_F(HttpLayer, AnEmptyBodyCarriesNoContentType) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<Header> headers;
    std::string contentType;    // as received, "" for none
    std::string contentLength;  // as received, "" for none
  };
  // An empty POST still says Content-Length 0, so that the server does not wait for a body; an
  // empty DELETE or GET says no length at all.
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
    // Both stay empty unless the header arrived, which is how a missing header compares equal to
    // the "" in the table.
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
  ConnectProxy proxy({.targets = {{kHost + ":443", serviceAddress()}}});
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.proxy = proxy.address();
  TestRouting caOnly{{}, service_.caFile()};  // the name is resolved by the proxy alone
  Result result = perform(request, {}, &caOnly);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "via proxy");
  // The proxy was asked once, by host name and port, not by an address looked up on this side.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{kHost + ":443"}));
}

// The proxy is there but has no entry for kHost, so it answers the CONNECT with a refusal; in the
// second case nothing listens at the proxy's address.
TEST_F(HttpLayer, TellsAProxyFailureApart) {
  ConnectProxy proxy({.targets = {{"elsewhere.test.invalid:443", serviceAddress()}}});  // refuses kHost
  Request request;
  request.url = "https://" + kHost + "/thing";
  TestRouting caOnly{{}, service_.caFile()};
  // A proxy that took the connection and refused the tunnel is told apart
  // from one that could not be reached: only then may a caller go direct.
  const std::pair<std::string, Error::Detail> cases[] = {
      {proxy.address(), Error::Detail::ProxyRefused},
      {"127.0.0.1:" + std::to_string(closedPort()), Error::Detail::ProxyConnectFailed}};
  for (const auto& [via, detail] : cases) {
    request.proxy = via;
    Error error = errorOf(perform(request, {}, &caOnly));
    EXPECT_EQ(error.kind, Error::Kind::Transport);
    EXPECT_EQ(error.detail, detail) << error.message;
    EXPECT_TRUE(error.nothingSent);
  }
  // The refused CONNECT is logged as well, and the second case went to another port, so this proxy
  // saw exactly one.
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

// The TCP connection to the proxy is made and then lost before a CONNECT is logged. That has to
// count as ProxyRefused, not as ProxyConnectFailed, because the proxy was reached.
TEST_F(HttpLayer, AProxyThatClosesOnAcceptingSendsNothing) {
  service_.rule({{"path", "/thing"}});
  ConnectProxy proxy({.targets = {{kHost + ":443", serviceAddress()}}, .acceptThenClose = true});
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.proxy = proxy.address();
  TestRouting caOnly{{}, service_.caFile()};
  Error error = errorOf(perform(request, {}, &caOnly));
  EXPECT_EQ(error.kind, Error::Kind::Transport) << error.message;
  EXPECT_EQ(error.detail, Error::Detail::ProxyRefused);
  EXPECT_TRUE(error.nothingSent);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_TRUE(proxy.targets().empty());
  EXPECT_TRUE(service_.requests().empty());
}

// In turn: no port, a scheme in front, port 0, a port above 65535, a user name, no host, and an
// IPv6 bracket left open. The service is routed as usual, so a bad value that was merely ignored
// would let the request through and errorOf would report it.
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
  // The tunnel carries the handshake and the first part of the request,
  // then stops taking bytes from the client.
  ConnectProxy proxy({.targets = {{kHost + ":443", serviceAddress()}}, .upstreamLimit = 65536});
  Request request;
  request.url = "https://" + kHost + "/thing";
  request.method = "POST";
  // 64 MiB against a tunnel that takes 64 KiB, so the upload is certain to stall midway.
  request.body.assign(64u << 20, 'b');  // more than the socket buffers hold
  request.proxy = proxy.address();
  request.sendTimeout = 300ms;
  // Both other limits lie far beyond the 10 s checked below, so only the 300 ms send limit can end
  // the transfer in time.
  request.receiveTimeout = 60s;
  request.timeout = 30s;
  TestRouting caOnly{{}, service_.caFile()};
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(perform(request, {}, &caOnly));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(error.kind, Error::Kind::TimedOut);
  EXPECT_EQ(error.detail, Error::Detail::SendTimeout) << error.message;
  // Part of the request had gone out, so the caller cannot treat it as unsent.
  EXPECT_FALSE(error.nothingSent);
}

// checkPeer runs between the handshake and the request, and false ends the transfer as
// PeerRejected. The chain itself was good here, so the refusal is the caller's alone.
TEST_F(HttpLayer, ShowsThePeerCertificateBeforeSendingAndStopsWhenRefused) {
  service_.rule({{"path", "/thing"}});
  PeerCertificate seen;
  Request request;
  request.checkPeer = [&](const PeerCertificate& peer) {
    // Copied, so that the fields can be checked after the call has returned.
    seen = peer;
    return false;
  };
  Error error = errorOf(get(request));
  EXPECT_EQ(error.kind, Error::Kind::PeerRejected);
  EXPECT_TRUE(error.nothingSent);
  EXPECT_EQ(seen.serverName, kHost);
  EXPECT_TRUE(seen.chainVerified);
  EXPECT_TRUE(seen.hasPeerCertificate);
  // The host's own name comes first, then the alias the fixture gave it.
  EXPECT_EQ(seen.dnsNames, (std::vector<std::string>{kHost, "alias.test.invalid"}));
  EXPECT_TRUE(service_.requests().empty());
}

// checkHead runs when the head is complete. The body is held back for 3 s, so a refusal that
// arrives within 1.5 s cannot have waited for it.
TEST_F(HttpLayer, ShowsTheHeadBeforeTheBodyAndStopsWhenRefused) {
  service_.rule({{"path", "/thing"},
                 {"status", 203},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"X-Seen", "yes"})})},
                 {"body", "late"},
                 {"bodyDelayMs", 3000}});
  long seenStatus = 0;
  std::optional<std::string> seenHeader;
  int checks = 0;
  Request request;
  request.checkHead = [&](long status, const std::vector<Header>& headers) {
    ++checks;
    seenStatus = status;
    // A Response is made only for its lookup by name, which ignores case: "x-seen" finds "X-Seen".
    Response head;
    head.headers = headers;
    seenHeader = head.header("x-seen");
    return false;
  };
  auto begun = std::chrono::steady_clock::now();
  Error error = errorOf(get(request));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << "the body was waited for";
  EXPECT_EQ(error.kind, Error::Kind::Refused) << error.message;
  EXPECT_EQ(error.status, 203);
  // Unlike a refused peer, a refused head comes after the request was sent, and the error carries
  // the status.
  EXPECT_FALSE(error.nothingSent);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(seenStatus, 203);
  EXPECT_EQ(seenHeader, "yes");

  // An accepted head lets the body come, and is checked once.
  service_.rule({{"path", "/thing"}, {"body", "taken"}, {"chunked", true}});
  checks = 0;
  // Counts the call and accepts: the counter was set back to 0, so the value is above zero from
  // the first call on.
  request.checkHead = [&](long, const std::vector<Header>&) { return ++checks > 0; };
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "taken");
  EXPECT_EQ(checks, 1);
}

// Looks at the kind alone, which a whole-transfer timeout shares with the connect, send and
// receive ones; the tests above tell them apart by detail.
TEST_F(HttpLayer, TimesOut) {
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  Request request;
  request.timeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf(get(request)), Error::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

TEST_F(HttpLayer, StopsWhenAsked) {
  // The answer waits 3 s; the stop comes after 1 s, when the request has
  // gone out even on a loaded machine under ThreadSanitizer (at 200 ms the
  // handshake was sometimes still under way, and nothing had been sent).
  service_.rule({{"path", "/thing"}, {"delayMs", 3000}});
  auto begun = std::chrono::steady_clock::now();
  // perform asks this again and again while the transfer runs, so the cancel comes soon after it
  // first turns true.
  auto stop = [&] { return std::chrono::steady_clock::now() - begun > 1s; };
  Error error = errorOf(get({}, stop));
  EXPECT_EQ(error.kind, Error::Kind::Cancelled);
  EXPECT_EQ(error.detail, Error::Detail::Cancelled);
  EXPECT_FALSE(error.nothingSent);
  // Less than the 3 s the answer takes, so the transfer ended by the stop and not by a late
  // success.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
}

// With a bound of 16384 and at least 20000 bytes on offer, Truncate gives a success that holds the
// first 16384 and says so in `truncated`. Fail makes an error of the same answer.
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
  // The service drops the connection instead of answering. No detail is set aside for that, so it
  // is Other.
  service_.rule({{"path", "/thing"}, {"drop", true}});
  Error error = errorOf(get({}));
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::Other) << error.message;
}

TEST_F(HttpLayer, TellsAMalformedHeadWithTheStatusItHad) {
  // A header value that breaks its line leaves a header line without a colon.
  service_.rule({{"path", "/thing"},
                 {"status", 502},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"X-Broken", "a\r\nno colon"})})}});
  // The status line was read before the broken header line, so the error can still report the 502.
  Error error = errorOf(get({}));
  EXPECT_EQ(error.kind, Error::Kind::Transport) << error.message;
  EXPECT_EQ(error.detail, Error::Detail::MalformedHead) << error.message;
  EXPECT_EQ(error.status, 502);
  EXPECT_FALSE(error.nothingSent);
}

// The refusal is recognised by a piece of the message, so a change in that wording breaks this
// test even if http stays refused.
TEST_F(HttpLayer, SendsOnlyHttps) {
  Request request;
  request.url = "http://" + kHost + "/thing";
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_NE(std::get<Error>(result).message.find("not supported"), std::string::npos)
      << std::get<Error>(result).message;
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpLayer, AHeadAnswersWithStatusAndHeadersAndNoBody) {
  // The head declares more than the body bound, and the connection stays
  // open after it: a client waiting for that body would run into its
  // receive limit.
  service_.rule({{"path", "/thing"},
                 {"status", 200},
                 {"headers", nlohmann::json::array({nlohmann::json::array({"X-Seen", "yes"})})},
                 {"extraBodyBytes", 16u << 20},
                 {"keepOpen", true}});
  Request request;
  request.method = "HEAD";
  request.receiveTimeout = 3s;
  Result result = get(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Seen"), "yes");
  // The declared 16777216 bytes reach the caller as a header, and the body bound does not apply,
  // since no body follows the head.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(16u << 20));
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0]["method"], "HEAD");
}

// Two requests that contradict themselves: each must fail while being set up, before anything goes
// to the service. The address is filled in by `get` on its own copy.
TEST_F(HttpLayer, RefusesANegativeRedirectLimitAndAHeadWithABody) {
  Request negative;
  negative.maxRedirects = -1;
  Request headWithBody;
  headWithBody.method = "HEAD";
  headWithBody.body = "x";
  for (const Request& request : {negative, headWithBody}) {
    Error error = errorOf(get(request));
    EXPECT_EQ(error.kind, Error::Kind::Setup) << error.message;
    EXPECT_TRUE(error.nothingSent);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// A body of `size` bytes with no repeating pattern, so that a lost, doubled
// or misplaced piece shows.
std::string unrepeatedText(std::size_t size) {
  // A linear congruential generator with a fixed start, so every run has the same text. The letter
  // comes from the state's top byte, because the low bits of such a generator repeat after a few
  // steps.
  std::string text(size, ' ');
  std::uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (state >> 24) % 26);
  }
  return text;
}

TEST_F(HttpLayer, ASinkGetsALargeBodyInOrderAndNothingIsKept) {
  // One MiB over the default bound: kept in memory this body would be refused or cut, so its
  // arrival shows that the bound does not hold for a sink.
  const std::string body = unrepeatedText(Request{}.maxBodyBytes + (1u << 20));  // beyond the default bound
  // Served from a file: a rule of that size would be slow to hand over.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kalo-sink-body-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service opens it. The process id in its name keeps test processes that run side by side
  // apart.
  std::ofstream(file, std::ios::binary) << body;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    service_.rule({{"path", "/thing"}, {"file", file.string()}, {"chunked", chunked}});
    std::string sunk;
    int pieces = 0;
    Request request;
    request.bodySink = [&](std::string_view chunk) {
      sunk.append(chunk);
      ++pieces;
      return true;
    };
    Result result = get(request);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
    EXPECT_EQ(std::get<Response>(result).status, 200);
    EXPECT_TRUE(std::get<Response>(result).body.empty());
    EXPECT_FALSE(std::get<Response>(result).truncated);
    EXPECT_EQ(sunk.size(), body.size());
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both bodies, over a MiB
    // each, on a failure.
    EXPECT_TRUE(sunk == body) << "the sink's bytes differ from the body";
    EXPECT_GT(pieces, 1);  // handed over as it came, not at the end
  }
  std::filesystem::remove(file);
}

// The transfer must end on the first refusal: the rest of the body is due after 10 s and the whole
// limit is 5 s, so a transfer that went on would end as TimedOut instead of Refused.
TEST_F(HttpLayer, ASinkThatStopsEndsTheTransferAtOnceAsRefused) {
  // 4 KiB come with the head, the rest only after the transfer's limit.
  service_.rule({{"path", "/thing"},
                 {"status", 206},
                 {"extraBodyBytes", 1u << 20},
                 {"bodyDelayMs", 10'000},
                 {"bodyDelayAt", 4096}});
  const struct {
    const char* name;
    std::function<bool(std::string_view)> outcome;
  } cases[] = {
      {"returns false", [](std::string_view) { return false; }},
      {"throws", [](std::string_view) -> bool { throw std::runtime_error("disk full"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    Request request;
    request.timeout = 5s;  // waiting for the rest would end as a time-out
    request.bodySink = [&](std::string_view chunk) {
      ++calls;
      return c.outcome(chunk);
    };
    Error error = errorOf(get(request));
    EXPECT_EQ(error.kind, Error::Kind::Refused) << error.message;
    EXPECT_NE(error.message.find("receiver"), std::string::npos) << error.message;
    EXPECT_EQ(error.status, 206);
    EXPECT_FALSE(error.nothingSent);
    // After the refusal no further piece is handed over.
    EXPECT_EQ(calls, 1);
  }
}

const std::string kOther = "other.test.invalid";

// Redirects carry a body of their own, so that a test can see it if it leaks into the sink or the
// final answer.
nlohmann::json redirect(const std::string& host, const std::string& path, int status, const std::string& location) {
  return {{"host", host},
          {"path", path},
          {"status", status},
          {"headers", nlohmann::json::array({nlohmann::json::array({"Location", location})})},
          {"body", "the body of a redirect"},
          {"keepOpen", true}};  // so that curl reads (and must drop) that body
}

// Two hosts, for redirects from one to the other.
class HttpRedirects : public ::testing::Test {
 protected:
  HttpRedirects() : service_({{kHost, "127.0.0.5"}, {kOther, "127.0.0.9"}}) { finalAnswer(); }

  // A method of its own because a test that clears the service loses this rule too and has to add
  // it again.
  void finalAnswer() {
    service_.rule({{"host", kOther},
                   {"path", "/final"},
                   {"headers", nlohmann::json::array({nlohmann::json::array({"X-Final", "yes"})})},
                   {"body", "arrived"}});
  }

  // A test with a proxy passes routing that holds only the CA file; the others leave it null and
  // get the service's own.
  Result run(Request request, const TestRouting* routing = nullptr) {
    if (request.url.empty()) request.url = "https://" + kHost + "/start";
    return perform(std::move(request), {}, routing != nullptr ? routing : &service_.routing());
  }
  // kHost /start → kOther /middle → kOther /final (a relative address).
  void twoRedirects() {
    service_.rule(redirect(kHost, "/start", 302, "https://" + kOther + "/middle"));
    service_.rule(redirect(kOther, "/middle", 301, "/final"));
  }
  // Host and path of each request in the order of arrival, which shows the hops actually made.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& record : service_.requests())
      out.push_back(record["host"].get<std::string>() + record["path"].get<std::string>());
    return out;
  }
  std::string listenerOf(const std::string& host) const {
    for (const std::string& entry : service_.routing().connectTo) {
      if (entry.starts_with(host + ":443:")) return entry.substr(host.size() + 5);
    }
    return {};
  }

  StandinService service_;
};

TEST_F(HttpRedirects, FollowsUpToItsLimitAndAnswersWithTheFinalAnswer) {
  twoRedirects();
  std::vector<long> headsChecked;
  std::vector<std::string> peersChecked;
  std::string sunk;
  Request request;
  request.maxRedirects = 5;
  // Runs for the final answer alone when redirects are followed, so a caller that accepts only 200
  // is not stopped by a 302 on the way.
  request.checkHead = [&](long status, const std::vector<Header>&) {
    headsChecked.push_back(status);
    return true;
  };
  // Called for each new connection, and kOther appears twice in the list below: its second hop
  // opened a connection of its own, although the first answer left one open.
  request.checkPeer = [&](const PeerCertificate& peer) {
    peersChecked.push_back(peer.serverName);
    return peer.chainVerified;
  };
  request.bodySink = [&](std::string_view chunk) {
    sunk.append(chunk);
    return true;
  };
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Final"), "yes");
  EXPECT_FALSE(r.header("Location"));  // the headers are the final answer's alone
  EXPECT_EQ(sunk, "arrived");          // no redirect's body
  EXPECT_EQ(headsChecked, (std::vector<long>{200}));
  // Every connection proved its peer, under the name of the host it reached.
  EXPECT_EQ(peersChecked, (std::vector<std::string>{kHost, kOther, kOther}));
  EXPECT_EQ(paths(), (std::vector<std::string>{kHost + "/start", kOther + "/middle", kOther + "/final"}));

  // Kept: the same chain, the body kept and not sunk.
  request.bodySink = nullptr;
  result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "arrived");
}

TEST_F(HttpRedirects, OneRedirectMoreThanTheLimitFailsTheTransfer) {
  const struct {
    int limit;
    // The chain has six redirects, so a limit of 5 stops at the last and a limit of 6 just reaches
    // /final.
    bool follows;
  } cases[] = {{5, false}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The log is emptied as well, so the count of requests at the end belongs to this case alone.
    service_.clear();
    finalAnswer();
    // /r1 → /r2 → … → /r6 → /final: six redirects.
    for (int i = 1; i <= 6; ++i) {
      // Relative addresses up to /r6, then an absolute one, since /final is on the other host.
      const std::string next = i < 6 ? "/r" + std::to_string(i + 1) : "https://" + kOther + "/final";
      service_.rule(redirect(kHost, "/r" + std::to_string(i), 307, next));
    }
    Request request;
    request.url = "https://" + kHost + "/r1";
    request.maxRedirects = c.limit;
    std::string sunk;
    request.bodySink = [&](std::string_view chunk) {
      sunk.append(chunk);
      return true;
    };
    Result result = run(request);
    if (c.follows) {
      ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
      EXPECT_EQ(sunk, "arrived");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    const Error& error = std::get<Error>(result);
    EXPECT_EQ(error.kind, Error::Kind::Transport) << error.message;
    EXPECT_EQ(error.detail, Error::Detail::RedirectRefused);
    EXPECT_EQ(error.message, "more than 5 redirects");
    // The status is that of the redirect that was one too many.
    EXPECT_EQ(error.status, 307);
    EXPECT_TRUE(sunk.empty());
    EXPECT_EQ(service_.requests().size(), 6u);  // the sixth redirect is not followed
  }
}

// kOther has a rule for /final, so the refusal must come from the scheme. The log ends with
// /start: no request went out in the clear.
TEST_F(HttpRedirects, ARedirectAwayFromHttpsFailsTheTransfer) {
  service_.rule(redirect(kHost, "/start", 302, "http://" + kOther + "/final"));
  Request request;
  request.maxRedirects = 5;
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  const Error& error = std::get<Error>(result);
  EXPECT_EQ(error.kind, Error::Kind::Transport);
  EXPECT_EQ(error.detail, Error::Detail::RedirectRefused);
  EXPECT_NE(error.message.find("not https"), std::string::npos) << error.message;
  EXPECT_EQ(error.status, 302);
  EXPECT_EQ(paths(), (std::vector<std::string>{kHost + "/start"}));
}

// With the limit at 0 a redirect is an ordinary answer: the head check sees the 302, and its body
// and Location go to the caller, who decides what to do.
TEST_F(HttpRedirects, WithoutALimitARedirectIsTheAnswer) {
  twoRedirects();
  int headsChecked = 0;
  Request request;  // maxRedirects 0
  request.checkHead = [&](long status, const std::vector<Header>&) {
    ++headsChecked;
    return status == 302;
  };
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).status, 302);
  EXPECT_EQ(std::get<Response>(result).header("Location"), "https://" + kOther + "/middle");
  EXPECT_EQ(std::get<Response>(result).body, "the body of a redirect");
  EXPECT_EQ(headsChecked, 1);
  EXPECT_EQ(paths(), (std::vector<std::string>{kHost + "/start"}));
}

// checkPeer accepts the first host and not the second. The check is repeated after the redirect,
// so the second host's certificate is refused and it gets no request.
TEST_F(HttpRedirects, APeerRefusedAfterARedirectFailsTheTransferBeforeItsRequest) {
  twoRedirects();
  Request request;
  request.maxRedirects = 5;
  request.checkPeer = [](const PeerCertificate& peer) { return peer.serverName == kHost; };
  Result result = run(request);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).kind, Error::Kind::PeerRejected) << std::get<Error>(result).message;
  EXPECT_TRUE(service_.requestsTo(kOther).empty());
}

TEST_F(HttpRedirects, EveryHopGoesThroughTheProxy) {
  twoRedirects();
  ConnectProxy proxy({.targets = {{kHost + ":443", listenerOf(kHost)}, {kOther + ":443", listenerOf(kOther)}}});
  Request request;
  request.maxRedirects = 5;
  request.proxy = proxy.address();
  TestRouting caOnly{{}, service_.caFile()};  // the names are resolved by the proxy alone
  Result result = run(request, &caOnly);
  ASSERT_TRUE(std::holds_alternative<Response>(result)) << std::get<Error>(result).message;
  EXPECT_EQ(std::get<Response>(result).body, "arrived");
  // One tunnel for each hop, two of them to kOther. A hop that went round the proxy would fail, as
  // the names resolve nowhere else.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{kHost + ":443", kOther + ":443", kOther + ":443"}));
}

// OpenSSL settings under which this system's OpenSSL takes TLS 1.0 and 1.1
// by itself: only the layer's own minimum can refuse them.
constexpr char kLowSecurityConf[] =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = system_default_sect\n"
    "[system_default_sect]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT@SECLEVEL=0\n";

// Runs `argv` with `environment` and its output to `out` (-1: nowhere);
// returns its process id.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int out = -1) {
  // The pointers reach into the strings of `argv` and `environment`, and execve needs a null after
  // the last. Both lists are built before the fork: in a process with other threads, the child
  // could hang on a memory allocator's lock taken by one of them.
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copies made by dup2 stay open across execve even if `out` itself is close-on-exec. If
    // execve fails, the child leaves at once with 127, without running the exit handlers it got
    // from the test process.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(out >= 0 ? out : null, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

// `openssl s_server` on a loopback port, answering every GET with a page
// of its own, offering the TLS versions its `versions` arguments allow,
// under the settings of kLowSecurityConf.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which is then read from the server's output. If
  // anything fails on the way, port_ stays 0, and the test has to check for that.
  TlsServer(const std::string& folder, const std::vector<std::string>& versions) {
    std::vector<std::string> argv{"/usr/bin/openssl",   "s_server", "-accept",          "127.0.0.1:0", "-www", "-cert",
                                  folder + "/cert.pem", "-key",     folder + "/key.pem"};
    argv.insert(argv.end(), versions.begin(), versions.end());
    int out[2];
    // Close-on-exec keeps both original ends out of the server. Once this process closes its own
    // writing end too, a server that dies early ends the reading with 0 bytes instead of a wait
    // for the full time.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn(argv, {"OPENSSL_CONF=" + folder + "/low.cnf"}, out[1]);
    ::close(out[1]);
    // It says "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string said;
    char buffer[256];
    pollfd wait{out[0], POLLIN, 0};
    // While "ACCEPT " has not come, the inner find gives npos and so does the outer one, so the
    // reading goes on. The newline after it must have come too, or the port could be cut short.
    // Each wait is up to 10 s.
    while (said.find('\n', said.find("ACCEPT ")) == std::string::npos && ::poll(&wait, 1, 10'000) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const std::size_t accept = said.find("ACCEPT 127.0.0.1:");
    if (accept != std::string::npos) port_ = std::atoi(said.c_str() + accept + 17);
  }
  ~TlsServer() {
    // Nothing to end if the pipe or the fork failed; kill with -1 would go to every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process id a second time.
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Whether a plain libcurl GET that allows TLS 1.1 and nothing newer
// completes with the server of `routing`: the control that, under the
// settings loaded, a TLS 1.1 handshake can succeed at all.
std::string plainTls11Get(const std::string& url, const TestRouting& routing) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "no handle";
  curl_slist* connectTo = nullptr;
  for (const std::string& entry : routing.connectTo) connectTo = curl_slist_append(connectTo, entry.c_str());
  // libcurl writes to this buffer and reads the connectTo list during the transfer, so both must
  // last until the handle is cleaned up.
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(easy, CURLOPT_CAINFO, routing.caFile.c_str());
  // Keeps proxy variables of the surrounding system from sending this request elsewhere.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // TLS 1.1 as the least and, in the upper 16 bits, the most (the value of
  // CURL_SSLVERSION_MAX_TLSv1_1, whose enum GCC takes to be out of range).
  const long tls11Only = long{CURL_SSLVERSION_TLSv1_1} | (long{CURL_SSLVERSION_TLSv1_1} << 16);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, tls11Only);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  // Takes the page and drops it; any count other than size * count would make libcurl fail the
  // transfer. The plus turns the lambda into a plain function pointer, which a variadic call
  // needs.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(connectTo);
  return code == CURLE_OK ? "TLS 1.1 taken" : std::string("TLS 1.1 failed: ") + error;
}

// What a GET through the layer gives, in a child process that has loaded
// `conf` first (a process applies the OpenSSL settings it loaded to every
// later TLS context): "status N", or "error KIND DETAIL: MESSAGE"; then,
// after "; ", what a plain TLS 1.1 client gives in the same process.
std::string outcomeUnder(const std::string& conf, const Request& request, const TestRouting& routing) {
  // The result comes back as text through a pipe, since the child shares no memory with the test.
  // If the child died before writing, the text would be empty and the caller's comparison would
  // fail.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string line;
    // Loaded before the first request, because a TLS context made earlier would not have these
    // settings.
    if (CONF_modules_load_file(conf.c_str(), nullptr, 0) <= 0) {
      line = "cannot load " + conf;
    } else {
      const Result result = perform(request, {}, &routing);
      if (const auto* error = std::get_if<Error>(&result)) {
        // Kind and detail go as numbers, and the test builds the expected beginning in the same
        // way, so the two must be changed together.
        line = "error " + std::to_string(int(error->kind)) + " " + std::to_string(int(error->detail)) + ": " +
               error->message;
      } else {
        line = "status " + std::to_string(std::get<Response>(result).status);
      }
      line += "; " + plainTls11Get(request.url, routing);
    }
    // The line fits into the pipe's buffer. The child then ends without returning, or it would go
    // on as a second copy of the test program.
    [[maybe_unused]] ssize_t n = ::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // Read to the end before the child is waited for. The end comes when the child exits, as the
  // parent has closed its own writing end.
  std::string said;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

// A server that offers nothing newer than TLS 1.1 is refused in the
// handshake, before any request byte; the same server allowing TLS 1.2 is
// taken, and a plain client allowing TLS 1.1 completes the handshake with
// either under the same settings, so the refusal is the layer's own minimum,
// not the set-up's or the library's default.
TEST(HttpLayerTlsVersion, AServerOfferingOnlyTls11IsRefused) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/openssl for a TLS 1.1 server";
  // An array, not a pointer to the literal, because mkdtemp writes the chosen name over the X's.
  char folder[] = "/tmp/kalo-tls11-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  // Removes the folder on every way out, including a failed ASSERT. It is declared before the
  // servers that read from the folder, which are ended first.
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
  } removed{dir};
  std::ofstream(dir + "/low.cnf") << kLowSecurityConf;
  // The certificate signs itself, so cert.pem serves both as the server's certificate and as the
  // CA file in the routing. The name is given as a subjectAltName too, where clients look for it.
  const pid_t made =
      spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + kHost,
             "-addext", "subjectAltName=DNS:" + kHost, "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
            {});
  // Starts at -1, so a failed waitpid fails the assertion below as well as a non-zero exit does.
  int status = -1;
  ::waitpid(made, &status, 0);
  ASSERT_EQ(status, 0) << "openssl req failed";

  struct Case {
    const char* name;
    std::vector<std::string> versions;  // s_server's
    std::string outcome;
  };
  // Stops before the message, whose wording is OpenSSL's or libcurl's; only this beginning of the
  // outcome is compared.
  const std::string refused = "error " + std::to_string(int(Error::Kind::Transport)) + " " +
                              std::to_string(int(Error::Detail::TlsFailed)) + ": ";
  const Case cases[] = {
      {"TLS 1.1 only", {"-tls1_1"}, refused},
      {"TLS 1.0 to 1.2", {"-no_tls1_3"}, "status 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, ended with the round, so that the two do not share a port or
    // settings.
    TlsServer server(dir, c.versions);
    ASSERT_GT(server.port(), 0) << "the server did not listen";
    Request request;
    request.url = "https://" + kHost + "/thing";
    const TestRouting routing{{kHost + ":443:127.0.0.1:" + std::to_string(server.port())}, dir + "/cert.pem"};
    const std::string outcome = outcomeUnder(dir + "/low.cnf", request, routing);
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    // Must hold in both cases: without it, a system that cannot do TLS 1.1 at all would make the
    // refusal in the first case prove nothing.
    EXPECT_TRUE(outcome.ends_with("; TLS 1.1 taken")) << outcome;
  }
}

}  // namespace
}  // namespace kalo::http
