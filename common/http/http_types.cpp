/*
 * Looks up answer headers by name and maps an error detail to the request's matching time limit.
 */
#include "common/http/http_types.h"

#include "common/http/transfer.h"

#include "common/text.h"

namespace kalo::http {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    // A header present with an empty value returns an empty string, not nullopt.
    if (text::equalIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::chrono::milliseconds limitOf(const Request& request, Error::Detail detail) {
  switch (detail) {
    case Error::Detail::ConnectTimeout: return request.connectTimeout;
    case Error::Detail::SendTimeout: return request.sendTimeout;
    case Error::Detail::ReceiveTimeout: return request.receiveTimeout;
    case Error::Detail::TransferTimeout: return request.timeout;
    // Details that are not time-outs, such as TlsFailed, have no limit and give zero.
    default: return std::chrono::milliseconds{0};
  }
}

}  // namespace kalo::http
