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
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds timeout{15'000};  // the whole transfer
  std::size_t maxBodyBytes = 8'388'608;
  // Fail: a longer body fails the transfer. Truncate: the first
  // maxBodyBytes are kept and the rest is not read.
  enum class Overflow { Fail, Truncate } overflow = Overflow::Fail;
  // Runs on every connection before any request byte is sent; false ends
  // the transfer without sending anything.
  std::function<bool(const PeerCertificate&)> checkPeer;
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
  };
  Kind kind;
  std::string message;
  long status = 0;  // the answer's status when one had arrived, else 0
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
