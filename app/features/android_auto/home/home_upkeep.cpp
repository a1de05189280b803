// Route upkeep while the home is shown: the container poll, the move of a
// running container connection and the traffic read.
#include "app/features/android_auto/home/auto_home_state.h"

namespace kalo::app {

// Least form until container upkeep lands here: no poll, so no renewal of a
// running container connection either.
QCoro::Task<> AutoHomeState::pollContainer(bool) { co_return; }

// Least form until container upkeep lands here: the running connection stays.
QCoro::Task<> AutoHomeState::moveContainerConnection(AuthAuthenticated, Move) { co_return; }

QCoro::Task<> AutoHomeState::readTraffic() {
  if (!mounted() || readingTraffic_ || !canMaintainRoutes() || status_ != AutoStatus::connected || closing_) {
    co_return;
  }
  readingTraffic_ = true;
  const int generation = trafficGeneration_;
  QPointer<AutoHomeState> self(this);
  AutoVpn& vpn = providers_.read(autoVpnProvider);
  std::optional<Json> stats;
  try {
    QCoro::Task<std::optional<std::optional<Json>>> reading =
        withTimeout(vpn.connectionStats(), kStatsLimit, CancelToken(), clock_);
    std::optional<std::optional<Json>> read = co_await std::move(reading);
    if (read) stats = std::move(*read);
  } catch (...) {
    stats.reset();  // no statistics this time
  }
  if (!self) co_return;
  readingTraffic_ = false;
  // A clear of the traffic view during the wait discards the frame.
  if (!mounted() || trafficGeneration_ != generation || !canMaintainRoutes() || status_ != AutoStatus::connected) {
    co_return;
  }
  // Handing the frame to load learning, the lease history, the engine
  // report, the traffic confirmation and the health watch, and the
  // exit-country lookup, come with route upkeep.
  publishTraffic(tracker_.update(stats ? &*stats : nullptr, directory_, elapsedMs(),
                                 QDateTime::fromMSecsSinceEpoch(clock_.nowMs())));
}

}  // namespace kalo::app
