#pragma once

#include "app/core/api/api_client.h"
#include "app/core/async/shared_task.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace kalo::app {

class AppClock;

// What a caller sees when no host could serve its request.
inline constexpr char kNoVerifiedOrigin[] = "No verified API origin available";

// Chooses, for every request to the API host, a host that answers now: the
// API host or a front host, by a race of version probes with staggered
// starts. The winner serves for 30 s; a request is aimed at it under a 15 s
// deadline and, after a transport failure, repeated once on another host
// within the same deadline. Provider checks race and cache apart from the
// other requests. When `ending` is cancelled, the races still running are
// cancelled, and with them their probes; a race started later ends at once.
class ApiOrigins final : public Interceptor, public std::enable_shared_from_this<ApiOrigins> {
 public:
  static constexpr std::chrono::milliseconds kDeadline{15'000};
  static constexpr std::chrono::milliseconds kWinnerLifetime{30'000};
  static constexpr std::chrono::milliseconds kProbeStagger{200};
  static constexpr std::chrono::milliseconds kRaceWait{9'900};  // 0.66 of the deadline
  static constexpr std::chrono::milliseconds kMaxConnectTimeout{4'000};

  // `raceClient` sends the probes; `client` the one repeat. `hosts`: the API
  // host first (apiHosts()).
  ApiOrigins(std::shared_ptr<ApiClient> raceClient, QStringList hosts, ApiClientHandle client, AppClock& clock,
             CancelToken ending = {});
  // Closes the race client at once: it serves nobody else.
  ~ApiOrigins() override;

  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override;
  QCoro::Task<ErrorOutcome> onError(HttpClientError error) override;

 private:
  struct Winner {
    QString host;
    std::int64_t validUntilMs = 0;  // on the wall clock
  };
  struct Race;

  QCoro::Task<QString> choose(bool direct);
  QCoro::Task<QString> race(bool direct, std::optional<QString> exclude);
  QCoro::Task<> probe(std::shared_ptr<Race> race, QString host, std::size_t index, bool direct);
  ApiRequest target(ApiRequest request, const QUrl& address, const QString& host, std::int64_t deadlineMs) const;

  std::shared_ptr<ApiClient> raceClient_;
  QStringList hosts_;
  ApiClientHandle client_;
  AppClock& clock_;
  // Every race follows it. A probe holds this object, and the race client
  // what would resume the probe: a probe still suspended when the app ends
  // would never end without it.
  CancelToken ending_;
  std::map<bool, SharedTask<QString>> inFlight_;  // by the direct flag
  std::map<bool, Winner> winners_;                // by the direct flag
};

}  // namespace kalo::app
