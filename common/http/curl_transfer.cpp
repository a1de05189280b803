#include "common/http/curl_transfer.h"

#include "common/http/header_text.h"
#include "common/text.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kalo::http {
namespace {

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return host;
}

// The leaf certificate of an OpenSSL connection, as the peer check sees it.
PeerCertificate describePeer(const SSL* ssl, std::string serverName) {
  PeerCertificate peer;
  peer.serverName = std::move(serverName);
  if (ssl == nullptr) return peer;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  peer.chainVerified = SSL_get_verify_result(ssl) == X509_V_OK && chain != nullptr && sk_X509_num(chain) > 0;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return peer;
  peer.hasPeerCertificate = true;
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  if (length > 0) peer.leafDer.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    peer.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(names);
  return peer;
}

// "host:port": a host name, an IPv4 address or a bracketed IPv6 address, and
// a port from 1 to 65535.
bool isProxyAddress(std::string_view proxy) {
  const std::size_t colon = proxy.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = proxy.substr(0, colon);
  std::string_view port = proxy.substr(colon + 1);
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || port.size() > 5 || error != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535)
    return false;
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  for (char c : host) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool allowed = bracketed ? (alnum || c == ':' || c == '.') : (alnum || c == '-' || c == '.' || c == '_');
    if (!allowed) return false;
  }
  return true;
}

// Methods whose request carries content: these say "Content-Length: 0" when
// the body is empty; the others send no body at all.
bool methodTakesContent(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

CurlTransfer::CurlTransfer(Request request, const TestRouting* routing) : request_(std::move(request)) {
  initialiseCurl();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    setupError_ = "cannot create a transfer";
    return;
  }
  serverName_ = hostOf(request_.url);
  bool callerContentType = false;
  for (const Header& h : request_.headers) {
    if (!isHeaderName(h.name) || !isSafeHeaderText(h.value)) {
      setupError_ = "a header name or value is malformed";
      return;
    }
    callerContentType = callerContentType || text::equalIgnoringAsciiCase(h.name, "Content-Type");
    // curl drops "Name:" as a removal; "Name;" sends the header empty.
    headerList_ = curl_slist_append(headerList_, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
  }
  // No "Expect: 100-continue" round trip for bodies.
  headerList_ = curl_slist_append(headerList_, "Expect:");
  // A content type only when the caller names one (curl would add a form type).
  if (!callerContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  if (!request_.proxy.empty() && !isProxyAddress(request_.proxy)) {
    setupError_ = "invalid proxy address";
    return;
  }
  if (request_.maxRedirects < 0) {
    setupError_ = "the redirect limit must not be negative";
    return;
  }
  const bool head = request_.method == "HEAD";
  if (head && !request_.body.empty()) {
    setupError_ = "a HEAD request carries no body";
    return;
  }
  const long fresh = request_.reuse ? 0L : 1L;
  const bool follows = request_.maxRedirects > 0;

  bool ok = curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, long{request_.maxRedirects}) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, fresh) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, fresh) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, long(request_.connectTimeout.count())) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(request_.timeout.count())) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlTransfer::onConnected) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_) == CURLE_OK;
  if (request_.proxy.empty()) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_PROXY, "") == CURLE_OK;  // also ignores proxy variables
  } else {
    const std::string proxyUrl = "http://" + request_.proxy;
    ok = ok && curl_easy_setopt(easy_, CURLOPT_PROXY, proxyUrl.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_PROXYTYPE, long{CURLPROXY_HTTP}) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_NOPROXY, "") == CURLE_OK;  // no_proxy variables are ignored too
  }
  // Send and receive stalls are measured by a progress callback rather than
  // curl's low-speed limit: that limit counts whole seconds, averages over a
  // window of several seconds, mixes both directions and fails with the same
  // code as the whole-transfer time-out. The callback runs whenever curl
  // runs the handle and sees the exact time since the last byte moved.
  if (request_.sendTimeout.count() > 0 || request_.receiveTimeout.count() > 0) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this) == CURLE_OK;
  }
  // curl refuses a declared length over the bound before any body byte. It
  // checks every answer, a redirect's too, so with redirects followed the
  // bound is counted on the final body alone; a head or a sunk body has none.
  if (request_.overflow == Request::Overflow::Fail && !request_.bodySink && !head && !follows) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request_.maxBodyBytes)) == CURLE_OK;
  }
  if (request_.method == "GET") {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else if (head) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L) == CURLE_OK;  // a HEAD, and no body waited for
  } else {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str()) == CURLE_OK;
    if (!request_.body.empty() || methodTakesContent(request_.method)) {
      sendsBody_ = !request_.body.empty();
      ok = ok && curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body.size())) == CURLE_OK &&
           curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data()) == CURLE_OK;
    }
  }
  if (routing != nullptr) {
    for (const std::string& entry : routing->connectTo) connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    ok = ok && curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_) == CURLE_OK;
    if (!routing->caFile.empty())
      ok = ok && curl_easy_setopt(easy_, CURLOPT_CAINFO, routing->caFile.c_str()) == CURLE_OK;
  }
  if (!ok) setupError_ = "cannot set up the transfer";
}

CurlTransfer::~CurlTransfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
  curl_slist_free_all(connectTo_);
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  t->lastProgress_ = std::chrono::steady_clock::now();
  const std::size_t bytes = size * count;
  if (t->redirected_) return bytes;  // a followed redirect's body is no part of the answer
  if (t->request_.bodySink) {
    // Nothing may unwind through curl: a sink that fails stops the transfer.
    bool more = false;
    try {
      more = t->request_.bodySink(std::string_view(data, bytes));
    } catch (...) {
      more = false;
    }
    if (!more) {
      t->sinkStopped_ = true;
      return 0;  // stops the transfer
    }
    return bytes;
  }
  const std::size_t room = t->request_.maxBodyBytes - t->response_.body.size();
  if (bytes > room) {
    t->response_.body.append(data, room);
    if (t->request_.overflow == Request::Overflow::Truncate) {
      t->response_.truncated = true;
    } else {
      t->bodyTooLarge_ = true;
    }
    return 0;  // stops reading
  }
  t->response_.body.append(data, bytes);
  return bytes;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  t->lastProgress_ = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response_.headers.clear();  // an interim or new response begins
    t->headChecked_ = false;
    t->redirected_ = false;
    return line.size();
  }
  if ((line == "\r\n" || line == "\n") && !t->headChecked_) {
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // an interim answer; the real head follows
    // curl follows every 3xx that names where to go: that answer is not the
    // caller's (and when the limit or the scheme forbids following it, the
    // transfer fails).
    const std::optional<std::string> location = t->response_.header("Location");
    if (t->request_.maxRedirects > 0 && status / 100 == 3 && location && !location->empty()) {
      t->redirected_ = true;
      return line.size();
    }
    t->headChecked_ = true;  // once per answer, whatever follows its head
    if (!t->request_.checkHead) return line.size();
    // Nothing may unwind through curl: a check that fails refuses the answer.
    bool accepted = false;
    try {
      accepted = t->request_.checkHead(status, t->response_.headers);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) {
      t->headRefused_ = true;
      return 0;  // stops the transfer before its body
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response_.headers.push_back(
        {std::string(text::trimBlanks(line.substr(0, colon))), std::string(text::trimBlanks(line.substr(colon + 1)))});
  }
  return line.size();
}

int CurlTransfer::onConnected(void* self, char*, char*, int, int) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (!t->request_.checkPeer) return t->clearRequest();
  // After a redirect the connection is to the host of the address followed.
  char* current = nullptr;
  if (curl_easy_getinfo(t->easy_, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current != nullptr)
    t->serverName_ = hostOf(current);
  const curl_tlssessioninfo* session = nullptr;
  const SSL* ssl = nullptr;
  if (curl_easy_getinfo(t->easy_, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
      session->backend == CURLSSLBACKEND_OPENSSL) {
    ssl = static_cast<const SSL*>(session->internals);
  }
  // Nothing may unwind through curl: a check that fails refuses the peer.
  bool accepted = false;
  try {
    accepted = t->request_.checkPeer(describePeer(ssl, t->serverName_));
  } catch (...) {
    accepted = false;
  }
  if (accepted) return t->clearRequest();
  t->peerRejected_ = true;
  return CURL_PREREQFUNC_ABORT;
}

int CurlTransfer::clearRequest() {
  // From here on request bytes may be on their way to the host.
  requestCleared_ = true;
  lastProgress_ = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t upNow) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (upNow != t->uploaded_) {
    t->uploaded_ = upNow;
    t->lastProgress_ = std::chrono::steady_clock::now();
  }
  return t->stalled(std::chrono::steady_clock::now()) ? 1 : 0;  // non-zero aborts the transfer
}

bool CurlTransfer::stalled(std::chrono::steady_clock::time_point now) {
  if (sendStalled_ || receiveStalled_) return true;
  if (!requestCleared_) return false;  // the connect time-out bounds this phase
  const bool sending = sendsBody_ && uploaded_ < curl_off_t(request_.body.size());
  const std::chrono::milliseconds limit = sending ? request_.sendTimeout : request_.receiveTimeout;
  if (limit.count() <= 0 || now - lastProgress_ < limit) return false;
  (sending ? sendStalled_ : receiveStalled_) = true;
  return true;
}

Error CurlTransfer::failure(Error::Kind kind, std::string message, long status, Error::Detail detail) const {
  return Error{kind, std::move(message), status, detail, !requestCleared_, limitOf(request_, detail)};
}

// Where a transfer that never got to send its request stopped.
Error::Detail CurlTransfer::beforeSending(CURLcode code) const {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return Error::Detail::TlsFailed;
    default: break;
  }
  if (!request_.proxy.empty()) {
    long tunnelStatus = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    // Without a proxy answer a failed connect can only be the proxy's own.
    if (tunnelStatus == 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY)) {
      return Error::Detail::ProxyConnectFailed;
    }
    if (tunnelStatus / 100 != 2) return Error::Detail::ProxyRefused;
  }
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) return Error::Detail::ConnectFailed;
  return Error::Detail::Other;
}

Result CurlTransfer::finish(CURLcode code) {
  using Detail = Error::Detail;
  if (!setupError_.empty()) return failure(Error::Kind::Setup, setupError_, 0, Detail::Other);
  if (peerRejected_) return failure(Error::Kind::PeerRejected, "peer certificate refused", 0, Detail::Other);
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (headRefused_) return failure(Error::Kind::Refused, "answer refused at its head", status, Detail::Other);
  if (sinkStopped_)
    return failure(Error::Kind::Refused, "the receiver of the body stopped the transfer", status, Detail::Other);
  if (bodyTooLarge_ || code == CURLE_FILESIZE_EXCEEDED) {
    return failure(Error::Kind::BodyTooLarge, "response body too large", status, Detail::Other);
  }
  if (code == CURLE_WRITE_ERROR && response_.truncated) code = CURLE_OK;
  if (sendStalled_) return failure(Error::Kind::TimedOut, "sending timed out", status, Detail::SendTimeout);
  if (receiveStalled_) return failure(Error::Kind::TimedOut, "receiving timed out", status, Detail::ReceiveTimeout);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return failure(Error::Kind::TimedOut, "timed out", status,
                   requestCleared_ ? Detail::TransferTimeout : Detail::ConnectTimeout);
  }
  if (code != CURLE_OK) {
    Detail detail = Detail::Other;
    if (!requestCleared_) {
      detail = beforeSending(code);
    } else if (code == CURLE_WEIRD_SERVER_REPLY) {
      detail = Detail::MalformedHead;
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      return failure(Error::Kind::Transport, "more than " + std::to_string(request_.maxRedirects) + " redirects",
                     status, Detail::RedirectRefused);
    }
    // Refused by the https-only protocol list while following.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected_) {
      return failure(Error::Kind::Transport, "a redirect leads to an address that is not https", status,
                     Detail::RedirectRefused);
    }
    return failure(Error::Kind::Transport, errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code), status,
                   detail);
  }
  response_.status = status;
  return std::move(response_);
}

Result CurlTransfer::cancelled() const {
  return failure(Error::Kind::Cancelled, "cancelled", 0, Error::Detail::Cancelled);
}

Result CurlTransfer::closed() const {
  // A connection that must prove its peer and is closed before the request
  // could go out fails as its attempt: before the TCP connection was up as
  // a cancelled connection, after it as a peer never proven.
  if (request_.checkPeer && !requestCleared_) {
    // curl names the peer's address once the TCP connection is up.
    char* peerAddress = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &peerAddress);
    if (peerAddress == nullptr || *peerAddress == '\0')
      return failure(Error::Kind::Transport, "Connection cancelled", 0, Error::Detail::Other);
    return failure(Error::Kind::PeerRejected, "peer certificate refused", 0, Error::Detail::Other);
  }
  return failure(Error::Kind::Closed, "the connection pool is closed", 0, Error::Detail::Other);
}

Result perform(Request request, const std::function<bool()>& stop, const TestRouting* routing) {
  CurlTransfer transfer(std::move(request), routing);
  if (transfer.handle() == nullptr) return transfer.finish(CURLE_FAILED_INIT);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr || curl_multi_add_handle(multi, transfer.handle()) != CURLM_OK) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    return Error{Error::Kind::Setup, "cannot start the transfer", 0, Error::Detail::Other, true};
  }
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  int running = 1;
  while (true) {
    if (stop && stop()) {
      cancelled = true;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(multi, &left);
      code = (message != nullptr && message->msg == CURLMSG_DONE) ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, int(kStallCheckInterval.count()), nullptr);
  }
  curl_multi_remove_handle(multi, transfer.handle());
  curl_multi_cleanup(multi);
  if (cancelled) return transfer.cancelled();
  return transfer.finish(code);
}

}  // namespace kalo::http
