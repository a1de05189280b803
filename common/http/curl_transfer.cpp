#include "common/http/curl_transfer.h"

#include "common/text.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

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

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

CurlTransfer::CurlTransfer(Request request, const TestRouting* routing) : request_(std::move(request)) {
  initialiseCurl();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) {
    setupError_ = "cannot create a transfer";
    return;
  }
  serverName_ = hostOf(request_.url);
  for (const Header& h : request_.headers)
    headerList_ = curl_slist_append(headerList_, (h.name + ": " + h.value).c_str());
  // No "Expect: 100-continue" round trip for bodies.
  headerList_ = curl_slist_append(headerList_, "Expect:");

  bool ok = curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PROXY, "") == CURLE_OK &&  // also ignores proxy variables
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
  if (request_.overflow == Request::Overflow::Fail) {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request_.maxBodyBytes)) == CURLE_OK;
  }
  if (request_.method == "GET") {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body.size())) == CURLE_OK &&
         curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data()) == CURLE_OK;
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
  const std::size_t bytes = size * count;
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
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response_.headers.clear();  // an interim or new response begins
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
  if (!t->request_.checkPeer) return CURL_PREREQFUNC_OK;
  const curl_tlssessioninfo* session = nullptr;
  const SSL* ssl = nullptr;
  if (curl_easy_getinfo(t->easy_, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session != nullptr &&
      session->backend == CURLSSLBACKEND_OPENSSL) {
    ssl = static_cast<const SSL*>(session->internals);
  }
  if (t->request_.checkPeer(describePeer(ssl, t->serverName_))) return CURL_PREREQFUNC_OK;
  t->peerRejected_ = true;
  return CURL_PREREQFUNC_ABORT;
}

Result CurlTransfer::finish(CURLcode code) {
  if (!setupError_.empty()) return Error{Error::Kind::Setup, setupError_};
  if (peerRejected_) return Error{Error::Kind::PeerRejected, "peer certificate refused"};
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (bodyTooLarge_ || code == CURLE_FILESIZE_EXCEEDED) {
    return Error{Error::Kind::BodyTooLarge, "response body too large", status};
  }
  if (code == CURLE_WRITE_ERROR && response_.truncated) code = CURLE_OK;
  if (code == CURLE_OPERATION_TIMEDOUT) return Error{Error::Kind::TimedOut, "timed out", status};
  if (code != CURLE_OK) {
    return Error{Error::Kind::Transport, errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code), status};
  }
  response_.status = status;
  return std::move(response_);
}

Result perform(Request request, const std::function<bool()>& stop, const TestRouting* routing) {
  CurlTransfer transfer(std::move(request), routing);
  if (transfer.handle() == nullptr) return transfer.finish(CURLE_FAILED_INIT);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr || curl_multi_add_handle(multi, transfer.handle()) != CURLM_OK) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    return Error{Error::Kind::Setup, "cannot start the transfer"};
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
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, transfer.handle());
  curl_multi_cleanup(multi);
  if (cancelled) return Error{Error::Kind::Cancelled, "cancelled"};
  return transfer.finish(code);
}

}  // namespace kalo::http
