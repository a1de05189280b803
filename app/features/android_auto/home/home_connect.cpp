// The connect and disconnect flow, and the small steps it shares with route
// upkeep and switching: the shared network read, the start that remembers
// a container connection's failure, taking over a container profile and
// closing its engine report.
#include "app/core/api/http_client_error.h"
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_failure.h"
#include "app/features/android_auto/home/home_steps.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/android_auto/routes/engine_telemetry.h"

#include <QUuid>

#include <variant>

namespace kalo::app {

namespace {

QString autoFallbackMessage() {
  return tr(QStringLiteral("Выбранный сервер недоступен. Подключён автоматический режим."),
            QStringLiteral("The selected server is unavailable. Auto mode is connected."),
            QStringLiteral("所选服务器不可用。已切换到自动模式。"));
}

// The same in every language.
QString networkChangedMessage() { return QStringLiteral("Network changed"); }

// One stage of the attempt in the attempt history, when the attempt's
// session was signed in and the home has its route containers.
QCoro::Task<> noteStage(std::shared_ptr<RouteContainers> model, std::optional<AuthAuthenticated> auth,
                        std::string attempt, std::string stage, std::optional<std::string> reason = std::nullopt) {
  if (!model || !auth) co_return;
  QCoro::Task<> noting =
      model->note(*auth, std::move(attempt), std::move(stage), AttemptNote{.reason = std::move(reason)});
  co_await std::move(noting);
}

// Sorts a caught error by rethrowing it, since an exception_ptr can't be inspected directly. The
// pointer must not be null; startWithHistory calls this only after its catch has filled it.
bool isCancel(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AutoVpnCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Ticket, container and creation time together identify a connection; profile, tags and network
// generation are not compared. useContainerProfile relies on this to tell a repeat of the current
// connection from a new one.
bool sameConnection(const ContainerConnection& a, const ContainerConnection& b) {
  return a.ticket == b.ticket && a.containerId == b.containerId && a.madeAtMs == b.madeAtMs;
}

// Single entry for connect, cancel and disconnect: the current status picks the direction, and
// cancelConnection must agree with it. The flags are set before the first suspension, so a second
// press already meets the new status.
QCoro::Task<> AutoHomeState::toggle(bool cancelConnection, bool forceAuto) {
  if (!signedIn() || closing_ || !status_ || *status_ == AutoStatus::disconnecting) co_return;
  const bool stopping = *status_ != AutoStatus::disconnected;
  if (busy_ && !stopping) co_return;  // a running operation blocks a connect, not a cancel or a disconnect
  // A cancel counts only while connecting, and a plain press only when not. If the tunnel comes up
  // just before a cancel arrives, the status is connected, the two sides differ and the press is
  // dropped instead of becoming a disconnect.
  if (cancelConnection != (*status_ == AutoStatus::connecting)) co_return;

  if (!stopping) renewFailures_ = 0;
  // Taken before the first suspension, so the attempt's stages are noted under the session that
  // began the operation even if the session changes later.
  const std::optional<AuthAuthenticated> captured = session();
  const bool advanced = !forceAuto && advanced_;
  std::optional<ContainerRoute> selection =
      advanced && containers_ ? containers_->advancedSelection() : std::optional<ContainerRoute>();
  providers_.read(adaptiveProvider).manualChange();
  // A stop keeps the existing id, so its "stopped" or "cancelled" stage lands on the attempt that
  // made the connection.
  if (!stopping) attemptId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  // Each accepted press takes a new number, and suspended flows compare theirs on waking. If a
  // connect holds 5 and a cancel takes 6, the connect sees 6, returns and leaves flags and failure
  // line to the cancel.
  const int generation = ++generation_;
  // Must be read before the next assignment overwrites status_: stopFlow needs the old value to
  // decide on final statistics and on "cancelled" or "stopped".
  const AutoStatus was = *status_;
  clearTraffic();
  status_ = stopping ? AutoStatus::disconnecting : AutoStatus::connecting;
  if (stopping) pendingSwitch_.reset();
  busy_ = true;
  fetchingProfile_ = !stopping;
  failure_.reset();
  emit changed();
  setQuickPhase();

  // The home can be destroyed while a flow is suspended, so self is tested before members are
  // touched after a wait.
  QPointer<AutoHomeState> self(this);
  if (stopping) {
    QCoro::Task<> stop = stopFlow(generation, captured, was);
    co_await std::move(stop);
  } else {
    QCoro::Task<> connect = connectFlow(generation, captured, advanced, std::move(selection));
    co_await std::move(connect);
  }

  // A newer operation owns the flags.
  if (!self || !mounted() || generation_ != generation) co_return;
  busy_ = false;
  fetchingProfile_ = false;
  emit changed();
  setQuickPhase();
  co_await readStatus();
  if (!self || !mounted() || generation_ != generation) co_return;
  // Reached after a success, a failure or a stop alike. An access timer that is already active is
  // left in place.
  if (!accessTimer_.active()) after(kRecheckAfterFailure);
}

QCoro::Task<> AutoHomeState::connectFlow(int generation, std::optional<AuthAuthenticated> captured, bool advanced,
                                         std::optional<ContainerRoute> selection) {
  QPointer<AutoHomeState> self(this);
  // The order matters: self is tested first, so the member reads after it never touch a destroyed
  // home. superseded also counts a sign-out, which gone lets pass.
  const auto gone = [&] { return !self || !self->mounted() || self->generation_ != generation; };
  const auto superseded = [&] { return gone() || !self->signedIn(); };
  ProviderContainer& providers = providers_;
  const std::shared_ptr<RouteContainers> model = containers_;
  const std::string attempt = attemptId_.value_or(std::string());

  // Held outside the handler because C++ forbids co_await inside a catch block, and showing the
  // failure has to wait.
  std::exception_ptr failure;
  try {
    providers.read(loadLearningProvider).newConnection();
    const std::optional<AuthAuthenticated> auth = session();
    QCoro::Task<> begun = noteStage(model, captured, attempt, "begin");
    co_await std::move(begun);
    if (gone()) co_return;

    std::optional<ContainerConnection> connection;
    // Without a selection, a session known to have no containers skips this block; an explicit
    // choice is tried anyway. With unavailableFor true and a selection set, the inner test is true
    // && false, so the block runs.
    if (auth && model && !(model->unavailableFor(*auth) && !selection)) {
      // Taken before the network read, so that a read which moves the generation also invalidates
      // a selection made earlier.
      const std::int64_t netA = model->networkGeneration();
      QCoro::Task<> reading = readContainerNetwork(*auth);
      co_await std::move(reading);
      if (gone()) co_return;
      QCoro::Task<> requested = noteStage(model, captured, attempt, "profile_requested");
      co_await std::move(requested);
      if (gone()) co_return;
      const auto onModel = [&](std::int64_t net) {
        return !model->disposed() && model->accountId() == auth->account().id && model->networkGeneration() == net;
      };
      // An Advanced choice counts only on the network it was made on.
      const bool sameNet = !selection || onModel(netA);
      QCoro::Task<std::optional<ContainerRefusal>> checking = model->getSnapshot(*auth);
      const std::optional<ContainerRefusal> refusal = co_await std::move(checking);
      if (gone()) co_return;
      // Throws the refusal as its concrete type, not as the variant, so the handlers in
      // home_failure.cpp can recognise it.
      if (refusal) std::visit([](const auto& denial) { throw denial; }, *refusal);
      const std::int64_t netB = model->networkGeneration();
      // A selection whose network has changed leaves connection empty, and the flow goes on to the
      // cached lease or the general profile. Without a selection the model must also report
      // availability.
      if (sameNet && (model->available() == true || selection)) {
        if (!selection && advanced) selection = model->advancedSelection();  // from the fresh snapshot
        QCoro::Task<std::optional<ContainerConnection>> connecting =
            model->connect(*auth, ConnectRequest{.attemptId = attempt, .selected = selection});
        connection = co_await std::move(connecting);
      }
      if (superseded()) co_return;
      if (connection) {
        // The request may have taken long enough for the machine to change networks. Reading again
        // moves the generation if so, and the comparison with netB then discards the connection.
        QCoro::Task<> rereading = readContainerNetwork(*auth);
        co_await std::move(rereading);
        if (gone()) co_return;
        if (!onModel(netB)) connection.reset();  // made for a network the machine has left
      }
    }

    // The generation a cached lease is judged by. It is read after the container steps, so their
    // own network updates don't count as a change.
    const std::optional<std::int64_t> netC =
        model ? std::optional<std::int64_t>(model->networkGeneration()) : std::nullopt;
    std::optional<AutoProfile> profile;
    if (connection) profile = connection->profile;
    std::optional<AutoProfile> lease;
    // Profile sources are tried in order: the container connection, a lease from offline, then
    // access. A lease found here means that access is not called.
    if (!profile && auth && model) {
      QCoro::Task<std::optional<AutoProfile>> leasing = model->offline(*auth);
      lease = co_await std::move(leasing);
      if (gone()) co_return;
    }
    if (!profile && !lease) {
      std::exception_ptr transport;
      try {
        // Only a transport error leads to the second lease lookup, the one that passes true to
        // offline. A refusal passes to the outer handler and is shown as it is.
        profile = co_await access();
      } catch (const HttpClientError&) {
        transport = std::current_exception();
      }
      if (gone()) co_return;
      if (transport) {
        if (auth && model) {
          QCoro::Task<std::optional<AutoProfile>> leasing = model->offline(*auth, true);
          lease = co_await std::move(leasing);
          if (gone()) co_return;
        }
        // With no lease to fall back on, the original transport error continues, so it is still
        // classed as "transport".
        if (!lease) std::rethrow_exception(transport);
      }
    }
    if (lease && auth) {
      QCoro::Task<> reading = readContainerNetwork(*auth);
      co_await std::move(reading);
      if (gone()) co_return;
      // A lease exists only when model does, so the pointer needs no test. If netC was 4 and the
      // read moved the generation to 5, the start is abandoned before the engine sees the lease.
      if (model->networkGeneration() != netC) throw AutoAccessError(networkChangedMessage, false);
    }
    // From here profile always holds a value: either it was filled above, or a lease was found, or
    // an exception has already left this block.
    if (!profile) profile = lease;
    if (superseded()) co_return;
    QCoro::Task<> fetched = noteStage(model, captured, attempt, lease ? "profile_cached" : "profile_remote");
    co_await std::move(fetched);
    if (superseded()) co_return;

    schedule(*profile);  // refuses an expired profile
    fetchingProfile_ = false;
    emit changed();
    AutoVpn& vpn = providers.read(autoVpnProvider);
    QCoro::Task<bool> starting = startWithHistory(vpn, *profile, session(), connection);
    const bool taken = co_await std::move(starting);
    // A false result is neither success nor failure: no stage is noted, and the stored profile
    // stays as it was.
    if (gone() || !taken) co_return;  // nothing runs that the home could show

    // Not awaited, so the home's state is updated without waiting for the history. The captures
    // are copies because this coroutine may end before the note does.
    run("The attempt history",
        [model, captured, attempt] { return noteStage(model, captured, attempt, "engine_started"); });
    leaseGeneration_ = lease ? netC : std::nullopt;
    // Remembered only after the engine took the lease, so one that failed to start is not recorded
    // here.
    if (lease && auth && model) model->rememberOffline(*auth, attempt, *lease);
    if (!connection) {
      // The metadata is read before the next line moves the profile away; swapping the two would
      // read a moved-from object.
      directory_ = profile->meta();
      profile_ = std::move(profile);
      if (advanced) notifyAutoFallback();
    } else {
      useContainerProfile(*connection);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure of an attempt that was replaced or signed out is dropped, so it can't overwrite what
  // the newer operation shows.
  if (!failure || superseded()) co_return;
  run("The attempt history", [model, captured, attempt, reason = failureReason(failure)] {
    return noteStage(model, captured, attempt, "failed", reason);
  });
  QCoro::Task<> showing = showFailure(failure, generation, true);
  co_await std::move(showing);
}

// Gathers the last statistics, stops the engine, then clears the connection's state. The caller
// has already set status_ to disconnecting, hence the separate was argument.
QCoro::Task<> AutoHomeState::stopFlow(int generation, std::optional<AuthAuthenticated> captured, AutoStatus was) {
  QPointer<AutoHomeState> self(this);
  const std::shared_ptr<RouteContainers> model = containers_;
  const std::string attempt = attemptId_.value_or(std::string());
  AutoVpn& vpn = providers_.read(autoVpnProvider);

  // The last statistics go into the engine report without its quiet period.
  if (was == AutoStatus::connected && captured && connection_ && model) {
    // A copy, since connection_ may be replaced or cleared while the statistics are awaited.
    const ContainerConnection connection = *connection_;
    const auto onModel = [&] {
      return !model->disposed() && model->accountId() == captured->account().id &&
             model->networkGeneration() == connection.networkGeneration;
    };
    if (onModel()) {
      try {
        QCoro::Task<std::optional<std::optional<Json>>> reading =
            withTimeout(vpn.connectionStats(), kFinalStatsLimit, CancelToken(), clock_);
        const std::optional<std::optional<Json>> stats = co_await std::move(reading);
        if (!self) co_return;
        // The account or network may have changed during the wait, so onModel is asked again. An
        // empty outer optional skips the report, while an empty inner one is still passed on.
        if (stats && onModel()) {
          QCoro::Task<> observing = model->engineTelemetry().observe(*captured, connection, *stats, true);
          co_await std::move(observing);
        }
      } catch (...) {
        // The stop goes on whatever became of the last report.
      }
      if (!self) co_return;
    }
  }

  std::exception_ptr failure;
  try {
    // If this throws, the resets below are skipped: the attempt id and connection stay, and a
    // further stop can still be noted under the same attempt.
    co_await vpn.stop();
    if (!self) co_return;
    QCoro::Task<> ended = noteStage(model, captured, attempt, was == AutoStatus::connecting ? "cancelled" : "stopped");
    co_await std::move(ended);
    if (!self) co_return;
    attemptId_.reset();
    leaseGeneration_.reset();
    connection_.reset();
    containerTraffic_.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self || !signedIn() || generation_ != generation) co_return;
  run("The attempt history", [model, captured, attempt, reason = failureReason(failure)] {
    return noteStage(model, captured, attempt, "failed", reason);
  });
  QCoro::Task<> showing = showFailure(failure, generation, false);
  co_await std::move(showing);
}

// Goes through networkRead_ instead of calling the resolver directly. The session is captured by
// value because the read may outlast the caller's copy.
QCoro::Task<> AutoHomeState::readContainerNetwork(AuthAuthenticated auth) {
  const std::function<QCoro::Task<>()> resolve = [this, auth] { return resolveContainerNetwork(auth); };
  QCoro::Task<> reading = networkRead_.run(resolve);
  co_await std::move(reading);
}

QCoro::Task<> AutoHomeState::resolveContainerNetwork(AuthAuthenticated auth) {
  QPointer<AutoHomeState> self(this);
  ContainerNetworkReader& reader = providers_.read(containerNetworkReaderProvider);
  std::optional<QualityLink> link;
  try {
    QCoro::Task<std::optional<QualityLink>> reading = withTimeout(reader(), kNetworkLimit, CancelToken(), clock_);
    link = co_await std::move(reading);
  } catch (...) {
    // A failed read is still passed to setNetwork as an empty link, so the model doesn't keep
    // working with the previous network.
    link.reset();  // no usable network
  }
  if (!self || !mounted() || !containers_) co_return;
  const std::optional<AuthAuthenticated> now = session();
  // The read may have outlived a sign-out or a change of account; its link must not be recorded
  // for someone else.
  if (!now || now->account().id != auth.account().id) co_return;
  const std::shared_ptr<RouteContainers> model = containers_;
  QCoro::Task<> setting = model->setNetwork(auth, link);
  co_await std::move(setting);
}

// Returns what the engine's start returned. On an exception it first records the failure for the
// container connection, where that applies, then throws the same exception to the caller.
QCoro::Task<bool> AutoHomeState::startWithHistory(AutoVpn& vpn, AutoProfile profile,
                                                  std::optional<AuthAuthenticated> auth,
                                                  std::optional<ContainerConnection> connection, bool onlyIfConnected,
                                                  bool remember) {
  QPointer<AutoHomeState> self(this);
  const int generation = generation_;
  std::exception_ptr failure;
  try {
    QCoro::Task<bool> starting = vpn.start(std::move(profile), onlyIfConnected);
    // The await has to stay inside the try: returning the task itself would let its exception
    // bypass this handler.
    co_return co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  // A start that a stop ended (the user's cancel, a sign-out, a quit) is no
  // failure of the route.
  const bool stoppedMeanwhile = isCancel(failure) || !self || generation_ != generation;
  if (remember && !stoppedMeanwhile && auth && connection) {
    // Only a platform exception supplies a code. Other errors leave the text empty, which matches
    // neither exclusion in rememberStartupFailure, so they are saved.
    QString text;
    try {
      std::rethrow_exception(failure);
    } catch (const PlatformException& e) {
      text = e.code();
    } catch (...) {
    }
    QCoro::Task<> remembering = rememberStartupFailure(*auth, *connection, text);
    co_await std::move(remembering);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> AutoHomeState::rememberStartupFailure(AuthAuthenticated auth, ContainerConnection connection,
                                                    QString text) {
  text = text.toLower();
  // A cancel or a missing permission says nothing about the route. The text was lowercased first,
  // so a code such as "Permission_Denied" is excluded too.
  if (text.contains(QLatin1String("cancel")) || text.contains(QLatin1String("permission"))) co_return;
  const std::shared_ptr<RouteContainers> model = containers_;
  if (!model || model->disposed() || model->accountId() != auth.account().id ||
      model->networkGeneration() != connection.networkGeneration) {
    co_return;
  }
  std::optional<std::string> routeId;
  // Blame falls on a route only when it is the sole one. With two tags it is unclear which failed,
  // so the failure is saved without a route id.
  if (connection.tags.size() == 1) routeId = connection.tags.front().second;
  QCoro::Task<bool> saving = model->saveFailure(std::move(auth), std::move(connection), "startup", std::move(routeId));
  co_await std::move(saving);
}

void AutoHomeState::useContainerProfile(const ContainerConnection& connection) {
  // Must come before connection_ is replaced, because closeEngineTelemetry closes the report of
  // whatever connection_ holds. Taking over the same connection again leaves its report open.
  if (!connection_ || !sameConnection(*connection_, connection)) closeEngineTelemetry();
  clearTraffic();
  connection_ = connection;
  containerTraffic_.emplace(elapsedMs());
  directory_ = connection.profile.meta();
  profile_ = connection.profile;
  // A container profile is not a cached lease, so no lease generation may remain from an earlier
  // connection.
  leaseGeneration_.reset();
}

void AutoHomeState::closeEngineTelemetry() {
  const std::optional<AuthAuthenticated> auth = session();
  if (!mounted() || !auth || !containers_ || !connection_) return;
  // Captures copies, because useContainerProfile overwrites connection_ right after this returns.
  run("The engine report's close", [model = containers_, auth = *auth, connection = *connection_] {
    return model->engineTelemetry().close(auth, connection);
  });
}

void AutoHomeState::notifyAutoFallback() { emit snack(autoFallbackMessage()); }

}  // namespace kalo::app
