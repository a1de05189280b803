/*
 * Splits and rewrites URLs through libcurl's URL parser, loading each text into a fresh handle so
 * that calls share no state.
 */
#include "common/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace kalo::http {
namespace {

// Not copyable, since two owners would free the same handle. `u` is null when libcurl could not
// create one.
struct UrlHandle {
  UrlHandle() : u(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(u); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  CURLU* u;
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK) return std::nullopt;
  // libcurl allocated `value`, so it is copied before curl_free releases it.
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  UrlHandle h;
  if (h.u == nullptr || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  std::optional<std::string> scheme = part(h.u, CURLUPART_SCHEME);
  std::optional<std::string> host = part(h.u, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  // With flags 0 libcurl supplies no default port, so this is true only when the URL spells one
  // out.
  parts.hasPort = part(h.u, CURLUPART_PORT).has_value();
  parts.hasUserInfo = part(h.u, CURLUPART_USER).has_value() || part(h.u, CURLUPART_PASSWORD).has_value();
  return parts;
}

std::optional<std::string> withHost(const std::string& url, const std::string& host) {
  UrlHandle h;
  // The URL is set first: setting it after the host would overwrite the new host.
  if (h.u == nullptr || curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.u, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(h.u, CURLUPART_URL);
}

}  // namespace kalo::http
