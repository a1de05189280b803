#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/json/json_values.h"
#include "app/features/android_auto/load/load_outcome.h"
#include "app/features/android_auto/quality/quality_values.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

class ApiClient;
class AppClock;

// The service's probe hints for a profile's routes: per kind of network and
// direction, a route the proxy core may probe in place of another. Fetched
// from the service (both directions at once), kept 900 s per account, route
// revision, load ticket and kind of network, and asked for at least 240 s
// apart and at most 15 times in a rolling hour, across keys.
//
// One fetch at a time: a read with the same key shares it, a read with
// another key cancels it (its callers get an empty list). Never fails.
class LoadProbeHints {
 public:
  using LinkReader = std::function<QCoro::Task<QualityLink>()>;

  static constexpr std::chrono::milliseconds kLinkWait{950};
  static constexpr std::int64_t kCacheMs = 900'000;
  static constexpr std::int64_t kSpacingMs = 240'000;
  static constexpr std::int64_t kStampWindowMs = 3'600'000;
  // Two stamps a fetch: more than this many in the window stops fetching.
  static constexpr std::size_t kMaxStamps = 28;
  // Entries of an answer's "hints" looked at.
  static constexpr std::size_t kEntriesRead = 32;

  LoadProbeHints(ApiClient& client, LinkReader link, AppClock& clock);
  ~LoadProbeHints();
  LoadProbeHints(const LoadProbeHints&) = delete;
  LoadProbeHints& operator=(const LoadProbeHints&) = delete;

  // At most one hint per direction ("down" first), each {fromId, routeId,
  // revision, network, direction, until (whole seconds)}; empty on any
  // fault. The ticket is a load ticket (the caller checks its form).
  QCoro::Task<std::vector<Json>> read(QualitySession session, LoadDirectory directory, std::string ticket);
  // Forgets everything, the spacing and the hourly stamps too, and cancels
  // the fetch in flight.
  void clear();

 private:
  struct InFlight {
    CancelToken token;
    std::shared_ptr<SharedOutcome<std::vector<Json>>> outcome;
  };
  // One direction's answer: a hint or none; `failed` for a transport fault
  // or an undecodable body, which voids the whole fetch.
  struct Answer {
    std::optional<Json> hint;
    bool failed = false;
  };

  QCoro::Task<std::vector<Json>> fetch(QualitySession session, LoadDirectory directory, std::string ticket,
                                       CancelToken token);
  // The fetch, any fault of it as an empty list, then forgetting it when it
  // is still the one in flight.
  QCoro::Task<std::vector<Json>> settle(QCoro::Task<std::vector<Json>> fetching, CancelToken token);
  // The link, or none when it took longer than kLinkWait, failed or the
  // token was cancelled meanwhile.
  QCoro::Task<std::optional<QualityLink>> linkWithin(CancelToken token);
  QCoro::Task<Answer> ask(QualitySession session, LoadDirectory directory, std::string ticket, QString network,
                          QString direction, std::int64_t startedMs, CancelToken token);

  ApiClient& client_;
  LinkReader link_;
  AppClock& clock_;
  std::optional<std::string> cacheKey_;
  std::optional<std::int64_t> cacheUntil_;
  std::optional<std::int64_t> nextFetchAt_;
  std::vector<Json> hints_;
  std::vector<std::int64_t> stamps_;
  std::optional<InFlight> inFlight_;
  std::optional<QString> cachedNetwork_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kalo::app
