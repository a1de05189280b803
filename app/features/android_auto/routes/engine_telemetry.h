#pragma once

#include "app/core/async/store_chain.h"
#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"
#include "app/features/android_auto/routes/route_containers.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalo::app {

class ApiClient;
class Preferences;

// The engine telemetry journal of container connections: route events,
// presence and traffic per route and hour from the engine's statistics,
// each kept as an entry in the preferences store until the service takes
// it, for at most 14 days. Entries of one account, failure receipt and
// engine run form one journal. Everything runs on the event loop; store
// writes run one after another and never fail their caller.
class BrioEngineTelemetry {
 public:
  static constexpr std::int64_t kHourDueMs = 900'000;          // 15 min
  static constexpr std::int64_t kEntryLifeMs = 1'209'600'000;  // 14 days
  static constexpr std::int64_t kQuietMs = 30'000;
  static constexpr std::int64_t kReceiveWindowMs = 90'000;
  static constexpr std::int64_t kClosingSeq = 9'007'199'254'740'991;  // 2^53 - 1
  static constexpr std::int64_t kErrorRetryMs = 30'000;

  BrioEngineTelemetry(ApiClient& client, std::function<std::shared_ptr<Preferences>()> preferences);
  ~BrioEngineTelemetry();
  BrioEngineTelemetry(const BrioEngineTelemetry&) = delete;
  BrioEngineTelemetry& operator=(const BrioEngineTelemetry&) = delete;

  // Journals what the frame's `stats` adds and completes once it is
  // written; then starts a flush. Reads all it needs before it returns.
  QCoro::Task<> observe(const AuthAuthenticated& auth, const ContainerConnection& connection,
                        const std::optional<Json>& stats, bool force = false);
  // Writes the journal's closing record and makes its hours due; then
  // starts a flush.
  QCoro::Task<> close(const AuthAuthenticated& auth, const ContainerConnection& connection);
  // Sends the account's due entries one by one. Never fails.
  QCoro::Task<> flush(AuthAuthenticated auth);

  // "brio_engine_<account>_".
  static std::string prefix(std::int64_t accountId);
  // The server-anchored time of the connection in ms: its attemptIssuedAt
  // plus its age; none without attemptIssuedAt.
  static std::optional<std::int64_t> anchor(const ContainerConnection& connection);

  std::int64_t nextFlushAt() const { return nextFlushAt_; }

 private:
  struct HourGroup {
    std::int64_t hour;
    Json rows;
  };
  struct ObservedStep {
    std::string key;
    Json base;
    std::vector<HourGroup> hours;
    Json events;
    std::int64_t lastSeq;
    std::int64_t greatestSeq;
    Json presence;
  };

  QCoro::Task<> afterWrite(QCoro::Task<> written, AuthAuthenticated auth);
  QCoro::Task<> write(std::function<void()> step);
  // Removes each key whose value is still the one read, in one write.
  QCoro::Task<> removeUnchanged(std::vector<std::pair<std::string, Json>> entries);
  QCoro::Task<> pass(const AuthAuthenticated& auth);
  void writeObserved(const ObservedStep& step);
  void writeEntry(Preferences& store, const std::string& key, const Json& body, std::int64_t due);
  Preferences& store();

  ApiClient& client_;
  StoreChain chain_{"engine journal"};
  bool flushing_ = false;
  std::int64_t nextFlushAt_ = 0;
  std::optional<std::string> journalKey_;
  std::optional<std::string> presenceRoute_;
  std::int64_t presenceAt_ = 0;
  std::int64_t highestSeq_ = 0;
  std::map<std::int64_t, std::string> hourCache_;
  std::optional<Json> base_;
  std::optional<std::int64_t> accountId_;
  bool closed_ = false;
  std::function<std::shared_ptr<Preferences>()> openPreferences_;
  std::shared_ptr<Preferences> preferences_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kalo::app
