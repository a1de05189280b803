// A tap on an Advanced route: remembered while disconnected, a switch of
// the running connection while connected.
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_steps.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include <stdexcept>

namespace kalo::app {

namespace {

QString switchFailedMessage() {
  return tr(QStringLiteral("Не удалось переключить сервер. Попробуйте ещё раз."),
            QStringLiteral("Could not switch servers. Try again."), QStringLiteral("无法切换服务器。请重试。"));
}

// A switch that could not be made; the user sees the snack.
class SwitchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The generation counts as well as the id: the same routeId at generation 4 instead of 3 is a
// different route and is switched to. No selected route matches nothing.
bool sameRoute(const std::optional<ContainerRoute>& a, const ContainerRoute& b) {
  return a && a->routeId == b.routeId && a->generation == b.generation;
}

}  // namespace

// The network generation and revision are those the tapped list was built from. If the model has
// moved on since, or its snapshot is no longer fresh, the tap is dropped without a message, as the
// route may no longer be what the user saw.
QCoro::Task<> AutoHomeState::selectAdvancedRoute(std::shared_ptr<RouteContainers> model, ContainerRoute route,
                                                 std::int64_t networkGeneration, std::string revision) {
  const std::optional<RouteSnapshot>& snapshot = model->snapshot();
  if (busy_ || closing_ || !mounted() || model->networkGeneration() != networkGeneration || !snapshot ||
      snapshot->revision() != revision || !snapshot->fresh()) {
    co_return;
  }
  if (status_ == AutoStatus::disconnected) {
    // Kept for the next connect.
    QCoro::Task<> selecting = model->select(std::move(route), networkGeneration, std::move(revision));
    co_await std::move(selecting);
    co_return;
  }
  const std::optional<AuthAuthenticated> signedInAs = session();
  if (status_ != AutoStatus::connected || !signedInAs) co_return;
  if (connection_ && connection_->networkGeneration == networkGeneration && sameRoute(connection_->selected, route)) {
    co_return;  // already on it
  }

  const AuthAuthenticated auth = *signedInAs;
  // Taking a new number retires work begun under the old one: a re-check that noted 7 finds 8
  // after its wait and stops. The same number later tells this switch whether it has itself been
  // overtaken.
  const int generation = ++generation_;
  busy_ = true;
  // Names the target while the switch runs; the selected route of the current connection is left
  // as it is until the engine has taken the new one.
  pendingSwitch_ = PendingSwitch{networkGeneration, route};
  emit changed();
  AutoVpn& vpn = providers_.read(autoVpnProvider);
  if (foreground_) {
    run("The switch's haptic", [&vpn]() -> QCoro::Task<> {
      try {
        co_await vpn.connectionHaptic(ConnectionHaptic::shortTap);
      } catch (...) {
        // Feedback only.
      }
    });
  }

  QPointer<AutoHomeState> self(this);
  std::exception_ptr failure;
  try {
    QCoro::Task<> switching = switchRoute(auth, model, route, networkGeneration, generation);
    co_await std::move(switching);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Judged right after the switch ends. A failure that belongs to an earlier network, account or
  // operation is not shown.
  const bool current =
      mounted() && generation_ == generation && onNetwork(*model, auth.account().id, networkGeneration);
  std::exception_ptr showFailed;
  if (failure && current) {
    // A refusal gets the lasting failure display; other failures get a passing snack, since the
    // connection in use may well still be running.
    if (isRefusal(failure)) {
      try {
        QCoro::Task<> showing = showFailure(failure, generation);
        co_await std::move(showing);
      } catch (...) {
        showFailed = std::current_exception();  // passed on once the switch is over
      }
      if (!self) co_return;
    } else {
      emit snack(switchFailedMessage());
    }
  }
  // The flags are released only by the operation that still holds the number. Sign-out, for one,
  // raises generation_ and sets busy_ for itself, and clearing it here would reopen the controls
  // in the middle of it.
  if (mounted() && generation_ == generation) {
    busy_ = false;
    pendingSwitch_.reset();
    emit changed();
    co_await readStatus();
  }
  if (showFailed) warnFailure("The switch's failure display", showFailed);
}

// Arguments are taken by value so that they outlive the suspensions. A plain return means the
// switch was overtaken or ended unconnected and needs no message; an exception is a failure for
// the caller to show.
QCoro::Task<> AutoHomeState::switchRoute(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model,
                                         ContainerRoute route, std::int64_t networkGeneration, int generation) {
  QPointer<AutoHomeState> self(this);
  const std::int64_t accountId = auth.account().id;
  // Two tests with different reach: mine asks whether this operation still holds the home, current
  // also whether the account and network are unchanged. Both look at self first, so they are
  // usable after the home is gone.
  const auto mine = [&] { return self && self->mounted() && self->generation_ == generation; };
  const auto current = [&] { return mine() && onNetwork(*model, accountId, networkGeneration); };
  AutoVpn& vpn = providers_.read(autoVpnProvider);

  QCoro::Task<> reading = readContainerNetwork(auth);
  co_await std::move(reading);
  if (!current()) co_return;
  QCoro::Task<std::optional<ContainerConnection>> connecting = model->connect(auth, ConnectRequest{.selected = route});
  const std::optional<ContainerConnection> made = co_await std::move(connecting);
  if (!current()) co_return;
  if (!made) throw SwitchFailed("Selected route is unavailable");
  // Read again because the network may have changed while the connection was being made, which
  // would make the route unfit to start.
  QCoro::Task<> rereading = readContainerNetwork(auth);
  co_await std::move(rereading);
  if (!current()) co_return;
  // The expiry is in seconds and the clock in milliseconds: an expiry of 1,000 becomes 1,000,000
  // ms, and a clock at exactly that value already counts as expired.
  if (const std::optional<std::int64_t> expiresAt = made->profile.expiresAt();
      expiresAt && clock_.nowMs() >= *expiresAt * 1000) {
    throw SwitchFailed("Selected route has expired");
  }
  providers_.read(adaptiveProvider).manualChange();
  QCoro::Task<bool> starting = startWithHistory(vpn, made->profile, auth, made, true);
  // Not taken (another start waits for its reply): the route on show stays
  // the one the engine runs.
  if (!co_await std::move(starting)) throw SwitchFailed("The controller did not take the route");
  // From here mine is enough: the engine has taken the route, so the home must record it even if
  // the network has changed meanwhile.
  if (!mine()) co_return;
  QCoro::Task<AutoStatus> asking = vpn.status();
  const AutoStatus status = co_await std::move(asking);
  if (!mine() || status != AutoStatus::connected) co_return;
  useContainerProfile(*made);
  providers_.read(loadLearningProvider).newConnection();
  schedule(made->profile);
  // The choice is stored under the snapshot's present revision, as the one from the tap may have
  // been replaced during the switch. After a network change it is not stored at all.
  if (model->snapshot() && onNetwork(*model, accountId, networkGeneration)) {
    QCoro::Task<> selecting = model->select(route, networkGeneration, model->snapshot()->revision());
    co_await std::move(selecting);
  }
}

}  // namespace kalo::app
