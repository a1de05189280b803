#pragma once

#include "common/http/http_types.h"

#include <chrono>
#include <functional>

namespace kalo::http {

inline constexpr std::chrono::milliseconds kStallCheckInterval{50};

// Runs a request on this thread, with the system's HTTP backend (libcurl
// here, WinHTTP on Windows), set up the same way for every caller: TLS 1.2
// or newer with verification, the peer check before any request byte, no
// redirects, no connection reuse and no proxy unless the request asks,
// bounded time and body. `stop` is polled every kStallCheckInterval; when
// it returns true the transfer ends with Error::Kind::Cancelled.
// The WinHTTP backend follows no redirect and takes neither HEAD nor a body
// sink: it refuses such a request with a Setup error.
Result perform(Request request, const std::function<bool()>& stop, const TestRouting* routing = nullptr);

// The request's limit that a time-out of this kind ran out of (zero for
// other failures), as an Error reports it.
std::chrono::milliseconds limitOf(const Request& request, Error::Detail detail);

}  // namespace kalo::http
