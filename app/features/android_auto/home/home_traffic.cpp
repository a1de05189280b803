// The statistics read of every home tick, handed to its consumers, the
// exit-country lookup of the active route and the report of a container
// connection's first traffic.
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_steps.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/routes/engine_telemetry.h"

namespace kalo::app {

namespace {

constexpr std::int64_t kLocateSpacingMs = 60'000;
constexpr std::int64_t kTagLocateSpacingMs = 900'000;
constexpr std::chrono::milliseconds kLocateLimit{20'000};

// The frame was made for the running profile's routes: its route revision
// is the directory's, two absent ones counting as equal.
bool forDirectory(const std::optional<Json>& stats, const RouteDirectory& directory) {
  if (!stats || !stats->is_object()) return !directory.revision;
  const auto revision = stats->find("routeRevision");
  if (revision == stats->end() || revision->is_null()) return !directory.revision;
  return revision->is_string() && directory.revision == revision->get<std::string>();
}

}  // namespace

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
  const std::int64_t now = elapsedMs();
  if (const std::optional<AuthAuthenticated> auth = session()) handTraffic(*auth, stats, now);

  // On a network the connection was not made for, the view keeps its last
  // state until the connection has moved.
  if (connection_ && containers_ && connection_->networkGeneration != containers_->networkGeneration()) co_return;
  publishTraffic(
      tracker_.update(stats ? &*stats : nullptr, directory_, now, QDateTime::fromMSecsSinceEpoch(clock_.nowMs())));
  run("The route's exit country", [this, view = traffic_] { return locateRoute(view); });
}

void AutoHomeState::handTraffic(const AuthAuthenticated& auth, const std::optional<Json>& stats, std::int64_t now) {
  const std::int64_t accountId = auth.account().id;
  if (forDirectory(stats, directory_)) {
    LoadLearning* learning = &providers_.read(loadLearningProvider);
    run("The load learning", [learning, accountId, stats] { return learning->observe(accountId, stats); });
  }
  const std::shared_ptr<RouteContainers> model = containers_;
  if (!connection_ && model) {
    // Only a connection from the cached lease has engine events to record.
    run("The lease's route events",
        [model, auth, attempt = attemptId_, stats] { return model->offlineEvents(auth, attempt, stats); });
  }
  if (polling_ || !model || !connection_ || !containerTraffic_ ||
      !onNetwork(*model, accountId, connection_->networkGeneration)) {
    return;
  }
  const ContainerConnection connection = *connection_;
  if (!probing_ && !busy_ && containerTraffic_->needsHealthCheck(stats, connection, now)) {
    run("The route's health check",
        [this, auth, model, connection] { return checkManualHealth(auth, model, connection); });
    // A check that got as far as the move before its first wait has
    // replaced the connection and its traffic watch.
    if (!containerTraffic_ || !connection_ || !sameConnection(*connection_, connection)) return;
  }
  run("The engine report",
      [model, auth, connection, stats] { return model->engineTelemetry().observe(auth, connection, stats); });
  if (auto result = containerTraffic_->observe(stats, connection)) {
    const std::int64_t elapsed = now - containerTraffic_->start();
    run("The route's traffic report", [this, auth, connection, result = *result, elapsed] {
      return confirmContainerTraffic(auth, connection, result.first, elapsed, result.second);
    });
  }
}

QCoro::Task<> AutoHomeState::locateRoute(std::shared_ptr<const TrafficView> view) {
  if (connection_ && connection_->selected && connection_->selected->country) co_return;  // the label shows that route
  const std::optional<std::string> epoch = tracker_.epoch();
  const std::int64_t now = elapsedMs();
  if (!view || !view->activeTag || !profile_ || !epoch || (view->route && view->route->country) || locating_ ||
      now - lastLocate_ < kLocateSpacingMs) {
    co_return;
  }
  const std::string tag = *view->activeTag;
  const auto looked = locatedAt_.find(tag);
  if (now - (looked == locatedAt_.end() ? -kTagLocateSpacingMs : looked->second) < kTagLocateSpacingMs) co_return;
  lastLocate_ = now;
  locatedAt_[tag] = now;
  locating_ = true;
  const int generation = trafficGeneration_;
  QPointer<AutoHomeState> self(this);
  AutoVpn& vpn = providers_.read(autoVpnProvider);
  std::optional<QString> country;
  try {
    QCoro::Task<std::optional<std::optional<QString>>> asking =
        withTimeout(vpn.activeRouteCountry(QString::fromStdString(profile_->profile()), QString::fromStdString(tag)),
                    kLocateLimit, CancelToken(), clock_);
    if (std::optional<std::optional<QString>> answer = co_await std::move(asking)) country = *answer;
  } catch (...) {
    country.reset();  // no country this time; the spacing bounds the next try
  }
  if (!self) co_return;
  locating_ = false;
  if (mounted() && country && trafficGeneration_ == generation && tracker_.epoch() == epoch) {
    tracker_.observed(tag, *country);
  }
}

QCoro::Task<> AutoHomeState::confirmContainerTraffic(AuthAuthenticated auth, ContainerConnection connection,
                                                     std::string routeId, std::int64_t elapsedMs,
                                                     std::optional<std::int64_t> bps) {
  const std::shared_ptr<RouteContainers> model = containers_;
  if (!model) co_return;
  QPointer<AutoHomeState> self(this);
  const auto current = [&] {
    return self && self->mounted() && self->connection_ && sameConnection(*self->connection_, connection);
  };
  QCoro::Task<> reading = readContainerNetwork(auth);
  co_await std::move(reading);
  if (!current() || !onNetwork(*model, auth.account().id, connection.networkGeneration)) co_return;
  QCoro::Task<bool> confirming =
      model->confirm(auth, connection, ConfirmReport{.routeId = routeId, .latencyMs = elapsedMs, .bps = bps});
  const bool accepted = co_await std::move(confirming);
  if (!accepted && current() && containerTraffic_) containerTraffic_->retryReport();
}

}  // namespace kalo::app
