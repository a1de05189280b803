#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The HTTP request layer shared by every HTTP caller: a description of one
// request and its outcome, independent of the library that carries it.
namespace kalo::http {

struct Header {
  std::string name;
  std::string value;
};

// What a peer certificate check sees of one TLS connection, after the
// standard verification of the certificate for the host connected to.
struct PeerCertificate {
  std::string serverName;      // the host name connected to
  bool chainVerified = false;  // a verified chain to a trusted root exists
  bool hasPeerCertificate = false;
  std::vector<std::string> dnsNames;  // DNS subject-alternative names of the leaf
  std::string leafDer{};              // the leaf certificate's DER bytes
};

struct Request {
  // "HEAD" asks for the head alone: the answer has status and headers, and
  // no body is waited for.
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Connect covers TCP, the proxy tunnel and the TLS handshake.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{15'000};  // the whole transfer
  // Zero is off. Send: the request body makes no progress for this long.
  // Receive: once the request is out, no answer byte arrives for this long.
  std::chrono::milliseconds sendTimeout{0};
  std::chrono::milliseconds receiveTimeout{0};
  // "host:port" of an HTTP proxy reached with CONNECT; empty goes direct.
  // Proxies from the environment are never used.
  std::string proxy;
  // False: a fresh connection that is closed after the transfer.
  bool reuse = false;
  std::size_t maxBodyBytes = 8'388'608;
  // Fail: a longer body fails the transfer. Truncate: the first
  // maxBodyBytes are kept and the rest is not read.
  enum class Overflow { Fail, Truncate } overflow = Overflow::Fail;
  // Runs on every connection before any request byte is sent; false ends
  // the transfer without sending anything.
  std::function<bool(const PeerCertificate&)> checkPeer;
  // Runs once the answer's head has arrived (interim 1xx answers aside),
  // before any of its body is read, with its status and headers; false ends
  // the transfer there with Error::Kind::Refused. With redirects followed,
  // only the final answer is checked.
  std::function<bool(long status, const std::vector<Header>& headers)> checkHead;
  // Zero: a 3xx is the answer. N > 0: up to N redirects are followed, each
  // to an https address (any other scheme fails the transfer), each
  // connection through the same proxy and peer check; one more fails the
  // transfer. The answer is the last one.
  int maxRedirects = 0;
  // When set, the final answer's body is handed over piece by piece as it
  // arrives and is not kept: Response::body stays empty, and maxBodyBytes
  // and overflow do not apply. False ends the transfer at once with
  // Error::Kind::Refused. Never sees the body of a followed redirect or of
  // an interim answer.
  std::function<bool(std::string_view chunk)> bodySink;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;
  bool truncated = false;

  // The first value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    Setup,      // the request could not be prepared
    Transport,  // connection, TLS or protocol failure, or no answer
    Cancelled,  // the caller stopped it
    TimedOut,
    BodyTooLarge,
    PeerRejected,  // the peer certificate check refused the connection
    Refused,       // the head check refused the answer, or the body sink stopped it
    Closed,        // the driver was closed for good while the transfer ran
  };
  // Where the transfer stopped.
  enum class Detail {
    Other,
    ConnectFailed,       // no connection to the host
    ProxyConnectFailed,  // no connection to the proxy at all
    ProxyRefused,        // the proxy took the connection but gave no tunnel
    TlsFailed,           // the TLS handshake or certificate verification failed
    ConnectTimeout,      // the connect time-out ran out
    SendTimeout,         // the request body stalled
    ReceiveTimeout,      // the answer stalled
    TransferTimeout,     // the whole-transfer time-out ran out
    Cancelled,           // the caller stopped it
    MalformedHead,       // an answer came with a head that breaks HTTP
    RedirectRefused,     // a redirect beyond the limit or to an address that is not https
  };
  Kind kind;
  std::string message;
  long status = 0;  // the answer's status when one had arrived, else 0
  Detail detail = Detail::Other;
  // No request byte can have reached the host: the transfer ended before
  // the moment the request was cleared to go out. Only then may a request
  // that is not safe to repeat be sent again.
  bool nothingSent = false;
  // For a time-out: the limit that ran out.
  std::chrono::milliseconds timeout{0};
};

using Result = std::variant<Response, Error>;

// Test-only routing, never filled from any production input: host names
// mapped to loopback ports ("host:port:address:port", as curl's connect-to)
// and a CA bundle to trust in place of the system's.
struct TestRouting {
  std::vector<std::string> connectTo;
  std::string caFile;
};

}  // namespace kalo::http
