#pragma once

#include "common/http/http_types.h"

#include <curl/curl.h>

#include <memory>

namespace kalo::http {

// One request on one curl easy handle, set up the same way for every
// caller: TLS 1.2 or newer with verification, the peer check before any
// request byte, no redirects, no connection reuse, no proxy, bounded time
// and body. Drivers (blocking here, an event loop in the app) run the handle
// and hand the result code back to finish().
class CurlTransfer {
 public:
  explicit CurlTransfer(Request request, const TestRouting* routing = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when set-up failed (then nothing may run; finish() reports why).
  CURL* handle() const { return setupError_.empty() ? easy_ : nullptr; }
  Result finish(CURLcode code);

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static int onConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);

  Request request_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::string setupError_;
  std::string serverName_;
  Response response_;
  bool bodyTooLarge_ = false;
  bool peerRejected_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Runs a request on this thread. `stop` is polled about every 50 ms; when it
// returns true the transfer ends with Error::Kind::Cancelled.
Result perform(Request request, const std::function<bool()>& stop, const TestRouting* routing = nullptr);

}  // namespace kalo::http
