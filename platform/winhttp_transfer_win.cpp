#include "common/http/header_text.h"
#include "common/http/transfer.h"
#include "common/text.h"
#include "platform/text_win.h"

#include <windows.h>
// windows.h first: winhttp.h and wincrypt.h need its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalo::http {
namespace {

using platform::win::narrow;
using platform::win::widen;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kWriteChunk = 16384;
// How long a stopped transfer may take to give its thread back before the
// caller gets its result anyway (the thread then ends on its own).
constexpr std::chrono::milliseconds kAbortGrace{2000};

// Why the driver stopped a transfer.
enum class Abort { None, Cancelled, ConnectTimeout, TransferTimeout, SendTimeout, ReceiveTimeout };

// Methods whose request carries content: these say "Content-Length: 0" when
// the body is empty; the others send no body at all.
bool methodTakesContent(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The DNS subject-alternative names of a certificate.
std::vector<std::string> dnsNamesOf(PCCERT_CONTEXT cert) {
  std::vector<std::string> names;
  const CERT_INFO* info = cert->pCertInfo;
  PCERT_EXTENSION extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return names;
  CERT_ALT_NAME_INFO* alt = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size)) {
    return names;
  }
  for (DWORD i = 0; i < alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = alt->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
      names.push_back(narrow(entry.pwszDNSName));
    }
  }
  ::LocalFree(alt);
  return names;
}

// Whether the certificate chains to a trusted root and is valid for a TLS
// server named `serverName`, by the system's own rules.
bool verifiedFor(PCCERT_CONTEXT cert, const std::wstring& serverName) {
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain)) {
    return false;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(serverName.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool ok = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                  status.dwError == 0 && chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
  ::CertFreeCertificateChain(chain);
  return ok;
}

bool isTlsError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
    default: return false;
  }
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  void reset(HINTERNET h) {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    h_ = h;
  }

 private:
  HINTERNET h_ = nullptr;
};

// One request on a WinHTTP session of its own, run synchronously on a thread
// of its own while perform() watches its time limits and its caller's stop.
// Set up as the libcurl backend is: TLS 1.2 or newer with verification, the
// peer check in the sending-request notification (after the handshake,
// before any request byte), the head check before any body byte, no
// redirects, no decompression, no cookies, no automatic authentication, no
// connection reuse, no proxy.
class Transfer {
 public:
  Transfer(Request request, const TestRouting* routing) : request_(std::move(request)) { prepare(routing); }

  // The thread's work; finished() turns true at its end.
  void run();
  // Stops a running transfer for `why`: its request handle is closed, which
  // ends WinHTTP's blocking call in progress.
  void abort(Abort why);
  bool waitFinished(std::chrono::milliseconds limit);
  // Checked by the driver every kStallCheckInterval.
  Abort dueLimit(Clock::time_point now) const;
  Result result();
  // The result of a stopped transfer whose thread is still running: what
  // the driver itself knows.
  Result abortedResult() const;

 private:
  static void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);
  void prepare(const TestRouting* routing);
  bool sending(HINTERNET handle);
  bool exchange();
  bool readHead(HINTERNET handle);
  bool readBody(HINTERNET handle);
  void closeRequest();
  // The request handle was closed (a stop, a limit or a refused peer): the
  // exchange makes no further call with it. A stop from the driver thread
  // closes the handle while the exchange may be about to call WinHTTP; that
  // call then fails on the closed handle (closing is WinHTTP's only way to
  // stop a synchronous call), and this check keeps later calls from it.
  bool closed() const { return abort_ != Abort::None || peerRejected_ || tlsRefused_; }
  void progressed() { lastProgress_.store(Clock::now().time_since_epoch().count()); }
  Error failure(Error::Kind kind, std::string message, Error::Detail detail, long status) const;
  Error failure(Error::Kind kind, std::string message, Error::Detail detail) const {
    return failure(kind, std::move(message), detail, response_.status);
  }
  Result abortResult(long status) const;
  Result failedCall(const char* what) const;

  Request request_;
  std::string setupError_;
  std::wstring serverName_;  // the host the URL names
  std::wstring connectHost_;
  INTERNET_PORT urlPort_ = INTERNET_DEFAULT_HTTPS_PORT;
  INTERNET_PORT connectPort_ = INTERNET_DEFAULT_HTTPS_PORT;
  std::wstring object_;  // path and query
  bool routed_ = false;  // test routing: WinHTTP connects to an address, the name is checked here

  Handle session_;
  Handle connection_;
  std::mutex requestMutex_;
  HINTERNET request_handle_ = nullptr;  // null once closed

  Response response_;
  DWORD lastError_ = 0;
  bool peerRejected_ = false;
  bool tlsRefused_ = false;
  bool headRefused_ = false;
  bool bodyTooLarge_ = false;
  bool sendsBody_ = false;
  std::atomic<bool> requestCleared_{false};  // the peer check let the request go out
  std::atomic<bool> requestSent_{false};     // the whole request, body included, is out
  std::atomic<Abort> abort_{Abort::None};
  Clock::time_point started_ = Clock::now();
  std::atomic<Clock::rep> lastProgress_{Clock::now().time_since_epoch().count()};

  std::mutex finishMutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;
};

void Transfer::prepare(const TestRouting* routing) {
  for (const Header& h : request_.headers) {
    if (!isHeaderName(h.name) || !isSafeHeaderText(h.value)) {
      setupError_ = "a header name or value is malformed";
      return;
    }
  }
  if (!request_.proxy.empty()) {
    setupError_ = "no proxy in this build";
    return;
  }
  // What only the app's downloads ask for, which never run on this backend.
  if (request_.method == "HEAD" || request_.maxRedirects != 0 || request_.bodySink) {
    setupError_ = "HEAD, redirects and body sinks are not supported here";
    return;
  }
  const std::wstring url = widen(request_.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
    setupError_ = "not an https URL";
    return;
  }
  serverName_.assign(parts.lpszHostName, parts.dwHostNameLength);
  connectHost_ = serverName_;
  urlPort_ = connectPort_ = parts.nPort;
  object_.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  object_.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (object_.empty()) object_ = L"/";
  if (routing != nullptr) {
    // "host:port:address:port": the request for host:port goes to address:port.
    const std::string prefix = narrow(serverName_) + ":" + std::to_string(connectPort_) + ":";
    for (const std::string& entry : routing->connectTo) {
      if (!entry.starts_with(prefix)) continue;
      const std::string target = entry.substr(prefix.size());
      const std::size_t colon = target.rfind(':');
      unsigned port = 0;
      if (colon == std::string::npos) continue;
      auto [end, error] = std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);
      if (error != std::errc() || end != target.data() + target.size() || port == 0 || port > 65535) continue;
      connectHost_ = widen(target.substr(0, colon));
      connectPort_ = static_cast<INTERNET_PORT>(port);
      routed_ = true;
      break;
    }
  }
}

void CALLBACK Transfer::onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* t = reinterpret_cast<Transfer*>(context);
  if (t == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    if (!t->sending(handle)) t->closeRequest();  // nothing goes out
  } else if (status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT || status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED) {
    t->progressed();
  }
}

// The TLS connection is up and no request byte has gone: the peer check.
bool Transfer::sending(HINTERNET handle) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  const bool haveCert =
      ::WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert != nullptr;
  PeerCertificate peer;
  peer.serverName = narrow(serverName_);
  if (haveCert) {
    peer.hasPeerCertificate = true;
    peer.chainVerified = verifiedFor(cert, serverName_);
    peer.dnsNames = dnsNamesOf(cert);
    peer.leafDer.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    ::CertFreeCertificateContext(cert);
  }
  // Routed, WinHTTP checked the certificate against an address: the name
  // the URL gives is checked here instead.
  if (routed_ && !peer.chainVerified) {
    tlsRefused_ = true;
    return false;
  }
  if (request_.checkPeer) {
    // Nothing may unwind through WinHTTP: a check that fails refuses the peer.
    bool accepted = false;
    try {
      accepted = request_.checkPeer(peer);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) {
      peerRejected_ = true;
      return false;
    }
  }
  // From here on request bytes may be on their way to the host.
  progressed();
  requestCleared_ = true;
  return true;
}

void Transfer::closeRequest() {
  std::lock_guard lock(requestMutex_);
  if (request_handle_ == nullptr) return;
  ::WinHttpSetStatusCallback(request_handle_, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  ::WinHttpCloseHandle(request_handle_);
  request_handle_ = nullptr;
}

void Transfer::abort(Abort why) {
  Abort none = Abort::None;
  if (abort_.compare_exchange_strong(none, why)) closeRequest();
}

Abort Transfer::dueLimit(Clock::time_point now) const {
  if (request_.timeout.count() > 0 && now - started_ >= request_.timeout) {
    return requestCleared_ ? Abort::TransferTimeout : Abort::ConnectTimeout;
  }
  if (!requestCleared_) {
    // The connect limit covers TCP and the TLS handshake.
    return request_.connectTimeout.count() > 0 && now - started_ >= request_.connectTimeout ? Abort::ConnectTimeout
                                                                                            : Abort::None;
  }
  const bool sendingBody = sendsBody_ && !requestSent_;
  const std::chrono::milliseconds limit = sendingBody ? request_.sendTimeout : request_.receiveTimeout;
  const Clock::time_point last{Clock::duration(lastProgress_.load())};
  if (limit.count() <= 0 || now - last < limit) return Abort::None;
  return sendingBody ? Abort::SendTimeout : Abort::ReceiveTimeout;
}

void Transfer::run() {
  if (setupError_.empty()) {
    if (!exchange() && lastError_ == 0) lastError_ = ::GetLastError();
  }
  closeRequest();
  {
    std::lock_guard lock(finishMutex_);
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

bool Transfer::waitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(finishMutex_);
  return finishedChanged_.wait_for(lock, limit, [this] { return finished_; });
}

bool Transfer::exchange() {
  // No agent name, as the libcurl backend sends none; never a proxy, not
  // even the system's.
  session_.reset(
      ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session_.get() == nullptr) return false;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 refuse the flag: TLS 1.2 alone then.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!::WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return false;
    }
  }
  // The driver enforces every limit; WinHTTP's own are a backstop that
  // never runs out first.
  const auto backstop = static_cast<int>(
      std::clamp<std::int64_t>(std::max(request_.timeout, request_.connectTimeout).count() + 1000, 1000, 0x7fffffff));
  if (!::WinHttpSetTimeouts(session_.get(), backstop, backstop, backstop, backstop)) return false;
  connection_.reset(::WinHttpConnect(session_.get(), connectHost_.c_str(), connectPort_, 0));
  if (connection_.get() == nullptr) return false;
  HINTERNET handle = ::WinHttpOpenRequest(connection_.get(), widen(request_.method).c_str(), object_.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (handle == nullptr) return false;
  {
    std::lock_guard lock(requestMutex_);
    request_handle_ = handle;
  }
  if (abort_ != Abort::None) return false;  // stopped while this was set up

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    if (!::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects)) return false;
  }
  // Each connection serves one request anyway (a session per request):
  // these go where the system takes them.
  for (DWORD feature :
       {DWORD{WINHTTP_DISABLE_KEEP_ALIVE}, DWORD{WINHTTP_DISABLE_COOKIES}, DWORD{WINHTTP_DISABLE_AUTHENTICATION}}) {
    ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
  }
  if (routed_) {
    DWORD flags = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (!::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) return false;
    const std::wstring host =
        L"Host: " + serverName_ + (urlPort_ == INTERNET_DEFAULT_HTTPS_PORT ? L"" : L":" + std::to_wstring(urlPort_));
    if (!::WinHttpAddRequestHeaders(handle, host.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return false;
    }
  }
  for (const Header& h : request_.headers) {
    const std::wstring line = widen(h.name + ": " + h.value);
    if (!::WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return false;
    }
  }
  DWORD_PTR self = reinterpret_cast<DWORD_PTR>(this);
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self)) return false;
  if (::WinHttpSetStatusCallback(handle, &Transfer::onStatus,
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return false;
  }

  const bool content = !request_.body.empty() || methodTakesContent(request_.method);
  sendsBody_ = !request_.body.empty();
  const auto total = static_cast<DWORD>(request_.body.size());
  if (!::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, content ? total : 0,
                            0) ||
      closed()) {
    return false;
  }
  // The body in pieces, so that the send limit sees each one move.
  for (std::size_t offset = 0; offset < request_.body.size();) {
    if (closed()) return false;
    const auto piece = static_cast<DWORD>(std::min(kWriteChunk, request_.body.size() - offset));
    DWORD written = 0;
    if (!::WinHttpWriteData(handle, request_.body.data() + offset, piece, &written) || written == 0) return false;
    offset += written;
    progressed();
  }
  requestSent_ = true;
  progressed();
  if (closed() || !::WinHttpReceiveResponse(handle, nullptr) || closed()) return false;
  progressed();
  return readHead(handle) && readBody(handle);
}

bool Transfer::readHead(HINTERNET handle) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  response_.status = static_cast<long>(status);
  size = 0;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string head = narrow(raw);
  std::string_view rest = head;
  bool statusLine = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response_.headers.push_back(
        {std::string(text::trimBlanks(line.substr(0, colon))), std::string(text::trimBlanks(line.substr(colon + 1)))});
  }
  if (request_.checkHead) {
    bool accepted = false;
    try {
      accepted = request_.checkHead(response_.status, response_.headers);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) {
      headRefused_ = true;
      return false;
    }
  }
  // A declared length over the bound fails before any body byte is read.
  if (request_.overflow == Request::Overflow::Fail) {
    const std::optional<std::string> length = response_.header("Content-Length");
    std::uint64_t declared = 0;
    if (length && std::from_chars(length->data(), length->data() + length->size(), declared).ec == std::errc() &&
        declared > request_.maxBodyBytes) {
      bodyTooLarge_ = true;
      return false;
    }
  }
  return true;
}

bool Transfer::readBody(HINTERNET handle) {
  char buffer[kReadChunk];
  while (true) {
    // One byte past the bound tells a body that is too long from one that
    // fits exactly.
    const std::size_t room = request_.maxBodyBytes - response_.body.size();
    const auto want = static_cast<DWORD>(std::min(sizeof buffer, room + 1));
    DWORD got = 0;
    if (closed() || !::WinHttpReadData(handle, buffer, want, &got)) return false;
    if (got == 0) return true;
    progressed();
    if (got > room) {
      response_.body.append(buffer, room);
      if (request_.overflow == Request::Overflow::Truncate) {
        response_.truncated = true;
        return true;  // the rest is not read
      }
      bodyTooLarge_ = true;
      return false;
    }
    response_.body.append(buffer, got);
  }
}

Error Transfer::failure(Error::Kind kind, std::string message, Error::Detail detail, long status) const {
  return Error{kind, std::move(message), status, detail, !requestCleared_, limitOf(request_, detail)};
}

Result Transfer::result() {
  using Detail = Error::Detail;
  using Kind = Error::Kind;
  if (!setupError_.empty()) return failure(Kind::Setup, setupError_, Detail::Other);
  if (abort_ != Abort::None) return abortResult(response_.status);
  if (peerRejected_) return failure(Kind::PeerRejected, "peer certificate refused", Detail::Other);
  if (tlsRefused_) return failure(Kind::Transport, "certificate not valid for the host", Detail::TlsFailed);
  if (headRefused_) return failure(Kind::Refused, "answer refused at its head", Detail::Other);
  if (bodyTooLarge_) return failure(Kind::BodyTooLarge, "response body too large", Detail::Other);
  if (lastError_ != 0) return failedCall("WinHTTP");
  return std::move(response_);
}

Result Transfer::abortedResult() const { return abortResult(0); }

Result Transfer::abortResult(long status) const {
  using Detail = Error::Detail;
  using Kind = Error::Kind;
  switch (abort_.load()) {
    case Abort::Cancelled: return failure(Kind::Cancelled, "cancelled", Detail::Cancelled, status);
    // Whichever limit ran out first before the request could go.
    case Abort::ConnectTimeout: return failure(Kind::TimedOut, "timed out", Detail::ConnectTimeout, status);
    case Abort::TransferTimeout: return failure(Kind::TimedOut, "timed out", Detail::TransferTimeout, status);
    case Abort::SendTimeout: return failure(Kind::TimedOut, "sending timed out", Detail::SendTimeout, status);
    case Abort::ReceiveTimeout: return failure(Kind::TimedOut, "receiving timed out", Detail::ReceiveTimeout, status);
    case Abort::None: break;
  }
  return failure(Kind::Transport, "stopped", Detail::Other, status);
}

Result Transfer::failedCall(const char* what) const {
  using Detail = Error::Detail;
  const std::string message = std::string(what) + " error " + std::to_string(lastError_);
  if (lastError_ == ERROR_WINHTTP_TIMEOUT) {
    return failure(Error::Kind::TimedOut, "timed out",
                   requestCleared_ ? Detail::TransferTimeout : Detail::ConnectTimeout);
  }
  Detail detail = Detail::Other;
  if (!requestCleared_) {
    if (isTlsError(lastError_)) {
      detail = Detail::TlsFailed;
    } else if (lastError_ == ERROR_WINHTTP_CANNOT_CONNECT || lastError_ == ERROR_WINHTTP_NAME_NOT_RESOLVED) {
      detail = Detail::ConnectFailed;
    }
  }
  return failure(Error::Kind::Transport, message, detail);
}

}  // namespace

Result perform(Request request, const std::function<bool()>& stop, const TestRouting* routing) {
  auto transfer = std::make_shared<Transfer>(std::move(request), routing);
  std::thread worker([transfer] { transfer->run(); });
  while (!transfer->waitFinished(kStallCheckInterval)) {
    Abort why = stop && stop() ? Abort::Cancelled : transfer->dueLimit(Clock::now());
    if (why == Abort::None) continue;
    transfer->abort(why);
    if (!transfer->waitFinished(kAbortGrace)) {
      // WinHTTP did not give the thread back: it ends on its own, holding
      // the transfer, once the backstop limits run out.
      worker.detach();
      return transfer->abortedResult();
    }
    break;
  }
  worker.join();
  return transfer->result();
}

}  // namespace kalo::http
