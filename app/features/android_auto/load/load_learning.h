#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/shared_task.h"
#include "app/core/async/store_chain.h"
#include "app/core/json/json_values.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/load/load_hint_source.h"
#include "app/features/android_auto/load/load_outcome.h"
#include "app/features/android_auto/quality/quality_values.h"

#include <QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

class ApiClient;
class AppClock;
class LoadProbeHints;
class Preferences;

// Where the outcomes of an account are kept between runs: {owner, rows}.
inline constexpr char kLoadOutcomesKey[] = "kalo_load_outcomes_v1";

// What the app learns from the proxy core's load events, per account: the
// outcomes of the running connection's frames, kept in the preferences,
// uploaded under the load ticket of the current profile, and turned into
// load hints for the next connection beside the service's probe hints.
//
// Every change of account raises the generation, which voids each wait,
// save and answer of the old one. Store steps (the restore and the saves)
// run one after another, so a save never overtakes the restore.
class LoadLearning : public QObject, public LoadHintSource {
 public:
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;

  LoadLearning(ApiClient& client, std::unique_ptr<LoadProbeHints> probeHints, OpenPreferences preferences,
               AppClock& clock);
  ~LoadLearning() override;

  // Binds the account: another account (or none) forgets everything of the
  // old one and reads back what is stored only when coming from none; the
  // same account merely takes the new access token.
  void session(std::optional<QualitySession> next);
  // Learns the load events of a traffic frame's statistics; ends after the
  // save and one upload attempt.
  QCoro::Task<> observe(std::int64_t accountId, std::optional<Json> stats);
  QCoro::Task<std::vector<Json>> profile(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                         std::optional<std::string> ticket) override;
  QCoro::Task<std::vector<Json>> globalHints(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                             std::optional<std::string> ticket) override;
  // Forgets the cached hints: the next profile computes them afresh.
  void newConnection();
  void dispose();

  // A text of the load ticket's form: 32 of A-Z, a-z, 0-9, "_", "-".
  static bool isTicket(const std::string& text);

 private:
  // Appends a step writing the outcomes as they are now; ends when written.
  QCoro::Task<> save();
  // One upload attempt of the pending outcomes.
  QCoro::Task<> flush();
  // The attempt's request and what its answer leads to.
  QCoro::Task<> upload(std::vector<std::string> pending, Json events, CancelToken token);
  QCoro::Task<> serialize(std::function<void()> step);
  void restore(std::int64_t generation, bool hadSession, std::optional<std::int64_t> accountId);
  void cancelUpload();
  void scheduleRetry();
  std::int64_t now() const;
  std::shared_ptr<Preferences> store();
  QCoro::Task<> restored();

  ApiClient& client_;
  std::unique_ptr<LoadProbeHints> probeHints_;
  std::unique_ptr<QObject> uploadTimer_;  // its context: dropping it stops the timer
  AppClock& clock_;
  std::vector<LoadOutcome> outcomes_;  // in insertion order, one per event id
  std::optional<QualitySession> session_;
  std::optional<LoadDirectory> directory_;
  std::optional<std::string> ticket_;
  std::int64_t ticketUntil_ = 0;
  std::optional<std::int64_t> retryAt_;
  std::optional<CancelToken> uploading_;
  std::int64_t generation_ = 0;
  std::optional<std::string> lastEpoch_;
  std::optional<std::string> ignoredEpoch_;
  std::optional<std::string> hintsRevision_;
  std::int64_t cutoffMs_ = 0;
  std::vector<Json> hints_;
  StoreChain chain_{"load outcomes"};
  std::shared_ptr<SharedOutcome<void>> restore_;
  OpenPreferences openPreferences_;
  std::shared_ptr<Preferences> preferences_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The app's one LoadLearning, over its own QualityIo and probe hints, bound
// to the session state as it changes.
extern const Provider<LoadLearning> loadLearningProvider;

}  // namespace kalo::app
