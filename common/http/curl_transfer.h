#pragma once

#include "common/http/http_types.h"
#include "common/http/transfer.h"

#include <curl/curl.h>

#include <memory>

namespace kalo::http {

// One request on one curl easy handle, set up the same way for every
// caller: TLS 1.2 or newer with verification, the peer check before any
// request byte, the head check before any body byte, no decompression, and
// no redirects, no connection reuse and no proxy unless the request asks,
// bounded time and body (or a body handed to the request's sink). Drivers
// (blocking here, an event loop in the app) run the handle and hand the
// result code back to finish().
// Send and receive time-outs are checked whenever curl runs the handle, so
// a driver of a request that sets them runs it at least every
// kStallCheckInterval.
class CurlTransfer {
 public:
  explicit CurlTransfer(Request request, const TestRouting* routing = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when set-up failed (then nothing may run; finish() reports why).
  CURL* handle() const { return setupError_.empty() ? easy_ : nullptr; }
  Result finish(CURLcode code);
  // The result of a transfer the driver stopped: by its caller's cancel, or
  // by closing the driver (which a transfer with a peer check, stopped
  // before its request went out, reports as a failed connection attempt).
  Result cancelled() const;
  Result closed() const;
  // Whether a send or receive time-out has run out by `now`; once it has,
  // the driver removes the handle and finish() reports the time-out. For
  // drivers that do not run every handle on each wake-up (curl's socket
  // interface runs only those with activity or a due timer).
  bool stalled(std::chrono::steady_clock::time_point now);
  bool hasStallLimits() const { return request_.sendTimeout.count() > 0 || request_.receiveTimeout.count() > 0; }

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static int onConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static int onProgress(void* self, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow);
  int clearRequest();
  Error failure(Error::Kind kind, std::string message, long status, Error::Detail detail) const;
  Error::Detail beforeSending(CURLcode code) const;

  Request request_;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::string setupError_;
  std::string serverName_;
  Response response_;
  bool bodyTooLarge_ = false;
  bool peerRejected_ = false;
  bool headChecked_ = false;  // the head check ran for the current answer
  bool redirected_ = false;   // the current answer is a redirect being followed
  bool sinkStopped_ = false;  // the body sink asked to stop
  bool headRefused_ = false;
  bool requestCleared_ = false;  // the pre-request check let the request go out
  bool sendStalled_ = false;
  bool receiveStalled_ = false;
  bool sendsBody_ = false;
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point lastProgress_{};
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace kalo::http
