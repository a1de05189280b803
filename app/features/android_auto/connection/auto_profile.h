#pragma once

#include "app/core/i18n/app_lang.h"
#include "app/core/json/json_values.h"
#include "app/features/android_auto/connection/route_directory.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// One connection profile, as the connection controller runs it. Immutable.
class AutoProfile {
 public:
  struct Fields {
    // The profile JSON text as the proxy core sees it: for the Auto profile
    // the service's text with the load hints written into its "meta".
    std::string profile{};
    std::optional<std::string> source{};                   // the service's text as received; none for a lease
    std::optional<std::string> containerTicket{};          // only for a route container's connection
    std::optional<std::int64_t> expiresAt{};               // end of the subscription, seconds since the epoch
    std::optional<std::chrono::seconds> updateInterval{};  // until the access is checked again
    std::optional<std::string> preferredRoute{};           // route id the measurement prefers
    RouteDirectory meta{};
    std::vector<Json> loadHints{};       // as they go into the request line
    std::vector<Json> loadProbeHints{};  // likewise
  };

  explicit AutoProfile(Fields fields) : fields_(std::move(fields)) {}

  const std::string& profile() const { return fields_.profile; }
  const std::optional<std::string>& source() const { return fields_.source; }
  const std::optional<std::string>& containerTicket() const { return fields_.containerTicket; }
  const std::optional<std::int64_t>& expiresAt() const { return fields_.expiresAt; }
  const std::optional<std::chrono::seconds>& updateInterval() const { return fields_.updateInterval; }
  const std::optional<std::string>& preferredRoute() const { return fields_.preferredRoute; }
  const RouteDirectory& meta() const { return fields_.meta; }
  const std::vector<Json>& loadHints() const { return fields_.loadHints; }
  const std::vector<Json>& loadProbeHints() const { return fields_.loadProbeHints; }
  const Fields& fields() const { return fields_; }

  // What the engine compares to decide whether its running core can stay,
  // for a request line sent at `sentAt` (seconds since the epoch): the
  // runtime id, with load quality on the route revision, and the two hint
  // lists of the profile's meta as the engine reads them then (the entries
  // whose "until" lies within its windows), joined by NUL characters. None
  // when the profile has no meta with a runtime id of 24 lower-case hex
  // digits.
  std::optional<std::string> runtimeKey(std::int64_t sentAt) const;
  // Both have a runtime key, each as of its own line's time, and it is the same.
  bool sameRuntime(const AutoProfile* other, std::int64_t sentAt, std::int64_t otherSentAt) const;
  // This newly fetched profile for a connection running `running`: when the
  // service sent the same text again, the running core text and hints with
  // this profile's term, ticket, route and directory; else this profile.
  AutoProfile forRefresh(const AutoProfile* running) const;

 private:
  Fields fields_;
};

// The service refused Auto mode, or has no profile now. The message is shown
// to the user, worded in the language current when it is read.
class AutoAccessError : public std::exception {
 public:
  AutoAccessError(Wording text, bool inactive, std::optional<std::chrono::seconds> retryAfter = std::nullopt);

  QString message() const { return message_(); }
  Wording wording() const { return message_; }
  bool inactive() const { return inactive_; }  // the subscription is inactive
  const std::optional<std::chrono::seconds>& retryAfter() const { return retryAfter_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Wording message_;
  bool inactive_;
  std::optional<std::chrono::seconds> retryAfter_;
  std::string what_;
};

// "Your subscription is inactive." in the interface language.
QString subscriptionInactiveMessage();

// The service demands a Telegram sign-in; the home screen signs the user out.
class TelegramLoginRequired : public std::exception {
 public:
  const char* what() const noexcept override { return "Telegram sign-in required"; }
};

}  // namespace kalo::app
