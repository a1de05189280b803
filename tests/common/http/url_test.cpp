#include "common/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The URL reader of either build (libcurl here, WinHTTP on Windows): the
// engine checks a request's destination with it and readdresses it to the
// chosen host.
namespace kalo::http {
namespace {

TEST(ParseUrl, SplitsWhatTheDestinationCheckReads) {
  struct Case {
    std::string url;
    std::optional<UrlParts> parts;
  };
  for (const Case& c : {
           Case{"https://api.kalo.test/v1/profile?a=1", UrlParts{"https", "api.kalo.test", false, false}},
           Case{"https://api.kalo.test:443/v1", UrlParts{"https", "api.kalo.test", true, false}},
           Case{"https://user:secret@api.kalo.test/", UrlParts{"https", "api.kalo.test", false, true}},
           Case{"HTTPS://api.kalo.test/", UrlParts{"https", "api.kalo.test", false, false}},
           Case{"http://api.kalo.test/", UrlParts{"http", "api.kalo.test", false, false}},
           Case{"not a url", std::nullopt},
           Case{"", std::nullopt},
           Case{"https://api.kalo.test:99999/", std::nullopt},
       }) {
    SCOPED_TRACE(c.url);
    const std::optional<UrlParts> parts = parseUrl(c.url);
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.parts->scheme);
    EXPECT_EQ(parts->host, c.parts->host);
    EXPECT_EQ(parts->hasPort, c.parts->hasPort);
    EXPECT_EQ(parts->hasUserInfo, c.parts->hasUserInfo);
  }
}

TEST(WithHost, ReplacesTheHostAndKeepsTheRest) {
  struct Case {
    std::string url;
    std::string host;
    std::optional<std::string> result;
  };
  for (const Case& c : {
           Case{"https://api.kalo.test/v1/profile?a=1", "front-a.kalo.test",
                "https://front-a.kalo.test/v1/profile?a=1"},
           Case{"https://api.kalo.test:8443/p", "front-a.kalo.test", "https://front-a.kalo.test:8443/p"},
           Case{"https://api.kalo.test/p", "", std::nullopt},
           Case{"not a url", "front-a.kalo.test", std::nullopt},
           // A "host" that would move the rest of the URL is none.
           Case{"https://api.kalo.test/p", "evil.test/x", std::nullopt},
           Case{"https://api.kalo.test/p", "evil.test?x", std::nullopt},
           Case{"https://api.kalo.test/p", "user@evil.test", std::nullopt},
       }) {
    SCOPED_TRACE(c.url + " with " + c.host);
    EXPECT_EQ(withHost(c.url, c.host), c.result);
  }
}

}  // namespace
}  // namespace kalo::http
