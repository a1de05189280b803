// The home's state and timers: creation, the lifecycle and its ticks, the
// status read and the live traffic's reset.
#include "app/features/android_auto/home/auto_home_state.h"

#include "app/core/api/app_api_client.h"
#include "app/core/async/detached.h"
#include "app/core/snack_host.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/load/load_learning.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/android_auto/routes/engine_telemetry.h"
#include "app/features/android_auto/tray/desktop_tray.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/geo/geo_report.h"

namespace kalo::app {

// The account id is part of the key, so accounts on one device keep separate choices: account 42
// uses "brio_advanced_42". kGrannyModeKey has no id and is shared between them.
std::string AutoHomeState::advancedKey(std::int64_t accountId) { return "brio_advanced_" + std::to_string(accountId); }

// An option left empty falls back to the app's own object. The clock, lifecycle and tray are kept
// as references, so whatever the options point to must outlive the home. Members are initialised
// in the order of their declaration, so clock_ must stay declared before startedAt_, the timers
// and term_, which take it while being built.
AutoHomeState::AutoHomeState(ProviderContainer& providers, std::int64_t accountId, AutoHomeOptions options)
    : providers_(providers),
      accountId_(accountId),
      clock_(options.clock != nullptr ? *options.clock : AppClock::instance()),
      lifecycle_(options.lifecycle != nullptr ? *options.lifecycle : WindowLifecycle::instance()),
      tray_(options.tray != nullptr ? *options.tray : DesktopTray::instance()),
      openPreferences_(options.preferences
                           ? std::move(options.preferences)
                           : std::function<std::shared_ptr<Preferences>()>([] { return Preferences::openDefault(); })),
      writeClipboard_(options.writeClipboard ? std::move(options.writeClipboard) : writeSystemClipboard),
      makeProbeIo_(options.probeIo ? std::move(options.probeIo) : std::function<std::shared_ptr<QualityIo>()>([this] {
        return std::make_shared<QualityIo>(providers_.read(appApiClientProvider), openPreferences_);
      })),
      startedAt_(clock_.monotonicMs()),
      pollTimer_(clock_),
      ticker_(clock_),
      accessTimer_(clock_),
      term_([this] { emit changed(); }, [this] { return clock_.nowMs(); }) {
  initState();
}

// A home already disposed by its owner passes through here unharmed, as dispose does its work
// once. It runs while the members still exist, so the tray's hooks, which hold a bare `this`, are
// gone before the home is.
AutoHomeState::~AutoHomeState() { dispose(); }

void AutoHomeState::initState() {
  // 1. The simplified layout as last chosen, unless chosen anew meanwhile.
  if (std::shared_ptr<Preferences> store = openPreferences_()) {
    // A missing entry or one of another type leaves the layout as it is; the type is tested before
    // the value is read as a boolean.
    const std::optional<Preferences::Value> granny = store->get(kGrannyModeKey);
    if (!grannyChosen_ && granny && granny->is_boolean() && granny->get<bool>()) grannyMode_ = true;
  }
  // 2. The route containers of this account, over the app's client.
  ApiClient& client = providers_.read(appApiClientProvider);
  LoadLearning& learning = providers_.read(loadLearningProvider);
  containers_ = std::make_shared<RouteContainers>(client, &learning, openPreferences_);
  connect(containers_.get(), &Notifier::changed, this, &AutoHomeState::containerChanged);
  // 3. The tray's owner, with its four hooks.
  if (tray_.ready()) {
    // The tray has one slot per hook, so a home made later takes them over from an earlier one.
    // The owner mark tells dispose and setQuickPhase whether the tray still belongs to this home.
    tray_.owner = this;
    tray_.onCommand = [this](AutoStatus status) { return desktopCommand(status); };
    tray_.onQuit = [this] { return quitDesktop(); };
    tray_.onWake = [this] { return desktopWake(); };
    tray_.onRouteChanged = [this] { routeChanged(); };
    tray_.refresh();
  }
  // 4. The app's place in front or behind.
  connect(&lifecycle_, &WindowLifecycle::changed, this, &AutoHomeState::didChangeAppLifecycleState);
  // 5. Clicks on notices.
  NotificationCenter& notices = providers_.read(notificationCenterProvider);
  // This handler has no mounted check of its own, so the connection is kept for dispose to cut; a
  // disposed home that still exists then ignores taps.
  noticeTaps_ = connect(&notices, &NotificationCenter::taps, this, [this](const NoticeTap& tap) {
    run("A notice's tap", [this, tap] { return onNoticeTap(tap); });
  });
  // 6. The rest once the home is on the screen.
  lifecycle_.afterNextFrame(this, [this] { afterFirstFrame(); });
}

// The home may be disposed before the frame comes, hence the first check. The ticks and polls
// start even without a session; notices and location need one.
void AutoHomeState::afterFirstFrame() {
  if (!mounted()) return;
  resume();
  std::optional<AuthAuthenticated> auth = session();
  if (!auth) return;
  run("The notices' and location's start", [this, auth = *auth] { return startNotices(auth); });
}

// One step at a time, so the questions put to the user don't overlap. The session is taken by
// value because the coroutine outlives its caller's variables. The home can be destroyed during
// each wait, so `self` is tested before any member is touched again.
QCoro::Task<> AutoHomeState::startNotices(AuthAuthenticated auth) {
  QPointer<AutoHomeState> self(this);
  ProviderContainer& providers = providers_;
  NotificationCenter& notices = providers.read(notificationCenterProvider);
  QCoro::Task<> attaching = notices.attach(auth);
  co_await std::move(attaching);
  if (!self || !self->mounted()) co_return;
  QCoro::Task<> launchTap = onNoticeTap(notices.takePendingTap());  // the click that launched the app comes first
  co_await std::move(launchTap);
  if (!self || !self->mounted()) co_return;
  QCoro::Task<> asking = notices.askOnce(AuthState(auth));
  co_await std::move(asking);
  if (!self || !self->mounted()) co_return;
  GeoReport& geo = providers.read(geoReportProvider);
  // The screen is read here, after the waits, so a view that was attached or replaced meanwhile is
  // the one used.
  co_await geo.askOnce(screen());
  if (!self || !self->mounted()) co_return;
  QCoro::Task<> reporting = geo.reportDaily(auth);
  co_await std::move(reporting);
}

// The flag is set before anything is torn down, so a signal or operation set off by the steps
// below finds the home unmounted and gives up.
void AutoHomeState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // If another home has taken the tray over, its hooks and status must stay untouched.
  if (trayOwner()) {
    tray_.owner = nullptr;
    tray_.onCommand = nullptr;
    tray_.onQuit = nullptr;
    tray_.onWake = nullptr;
    tray_.onRouteChanged = nullptr;
    tray_.update(std::nullopt);
    tray_.refresh();
  }
  ++trafficGeneration_;
  if (containers_) {
    // Disconnected first, so a change signalled by the containers' own disposal doesn't come back
    // here. The pointer is kept, since operations still waiting may share the object.
    disconnect(containers_.get(), nullptr, this, nullptr);
    containers_->dispose();
  }
  disconnect(&lifecycle_, nullptr, this, nullptr);
  ticker_.cancel();
  pollTimer_.cancel();
  accessTimer_.cancel();
  disconnect(noticeTaps_);
}

// Three outcomes. In front: everything restarts through resume. Behind with a ready tray: a slower
// tick of 5 s replaces the foreground's ticker and poll timer. Behind without a tray, or detached:
// the timers stop, probes are cancelled and the traffic is cleared. Any state but `resumed` counts
// as behind.
void AutoHomeState::didChangeAppLifecycleState(LifecycleState state) {
  if (!mounted()) return;
  foreground_ = state == LifecycleState::resumed;
  ticker_.cancel();
  if (!foreground_) {
    pollTimer_.cancel();
    if (tray_.ready() && state != LifecycleState::detached) {
      // Hidden in the tray: the status, and while connected the traffic and
      // the route container; the access timer and the traffic view stay.
      ticker_.startPeriodic(kHiddenTick, [this] {
        run("The status read", [this] { return readStatus(); });
        // The read started above is not waited for, so this may still see the previous status. A
        // connection found by that read then gets its traffic and container reads from the next
        // tick, 5 s later.
        if (status_ == AutoStatus::connected) {
          run("The traffic read", [this] { return readTraffic(); });
          run("The container poll", [this] { return pollContainer(); });
        }
      });
      return;
    }
    if (probeIo_) probeIo_->cancelProbes();
  }
  // Reached on a return to the front as well: a pending timer is dropped there because resume
  // starts a re-check at once.
  accessTimer_.cancel();
  clearTraffic(status_ == AutoStatus::connected);
  if (!foreground_) return;
  resume();
  NotificationCenter& notices = providers_.read(notificationCenterProvider);
  run("The notice poll", [notices = &notices] { return notices->pollNow(); });
  if (std::optional<AuthAuthenticated> auth = session()) {
    GeoReport& geo = providers_.read(geoReportProvider);
    run("The daily location report", [geo = &geo, auth = *auth] { return geo->reportDaily(auth); });
  }
}

void AutoHomeState::resume() {
  ticker_.cancel();
  tickTerm();
  startForegroundTick();
  if (containers_) {
    // A poll timer already running keeps its rhythm, so a second resume doesn't put off the next
    // poll.
    if (!pollTimer_.active()) {
      pollTimer_.startPeriodic(kPollInterval,
                               [this] { run("The container poll", [this] { return pollContainer(); }); });
    }
    const std::optional<AuthAuthenticated> auth = session();
    // The poll is forced unless the containers are marked unavailable for the current session.
    // With no session, `force` is true.
    const bool force = !(auth && containers_->unavailableFor(*auth));
    run("The container poll", [this, force] { return pollContainer(force); });
  }
  run("The access re-check", [this] { return resumeAccess(); });
}

// The reads are started side by side and not awaited. When a status read takes longer than the 1 s
// tick, readingStatus_ makes the following ticks' status reads return at once instead of piling
// up.
void AutoHomeState::startForegroundTick() {
  ticker_.startPeriodic(kForegroundTick, [this] {
    tickTerm();
    run("The status read", [this] { return readStatus(); });
    run("The traffic read", [this] { return readTraffic(); });
  });
}

void AutoHomeState::tickTerm() { term_.tick(); }

QCoro::Task<> AutoHomeState::readStatus() {
  if (readingStatus_ || busy_ || !mounted()) co_return;
  // A result that arrives after the generation has moved on describes an older state and must not
  // overwrite the newer one.
  const int generation = generation_;
  readingStatus_ = true;
  QPointer<AutoHomeState> self(this);
  AutoVpn& vpn = providers_.read(autoVpnProvider);
  std::optional<AutoStatus> read;
  try {
    QCoro::Task<std::optional<AutoStatus>> reading = withTimeout(vpn.status(), kStatusLimit, CancelToken(), clock_);
    read = co_await std::move(reading);
  } catch (...) {
    read.reset();  // a failed read counts as one that took too long
  }
  if (!self) co_return;
  // Cleared before the checks for a stale result: were it left set on one of those exits, no later
  // status read would start.
  readingStatus_ = false;
  if (!mounted() || generation_ != generation || busy_) co_return;
  // No answer shows as an unknown status, signalled once and not on each failed tick. The profile
  // and connection are kept, as the tunnel may still be up.
  if (!read) {
    if (!status_) co_return;
    status_.reset();
    emit changed();
    setQuickPhase();
    co_return;
  }
  const bool retryShown = failure_ && failure_->retry;
  // An unchanged status ends the read, with one exception: a connection that is up makes a "Try
  // again" failure outdated, so that case goes on to remove it.
  if (read == status_ && !(read == AutoStatus::connected && retryShown)) co_return;
  // Must run before status_ is assigned, as it compares with the old one. Unknown to connected
  // keeps the route, since the connection may have been up throughout; connecting to connected
  // drops it.
  clearTraffic(read == AutoStatus::connected && (!status_ || status_ == AutoStatus::connected));
  if (read == AutoStatus::disconnected) {
    closeEngineTelemetry();
    profile_.reset();
    directory_ = RouteDirectory{};  // the empty directory: no running profile
    leaseGeneration_.reset();
    connection_.reset();
    containerTraffic_.reset();
  }
  status_ = read;
  if (read == AutoStatus::connected && retryShown) failure_.reset();
  emit changed();
  setQuickPhase();
}

// The tracker is reset before its view is published, so the view shows the cleared figures. The
// new traffic generation marks the break for reads begun earlier.
void AutoHomeState::clearTraffic(bool keepRoute) {
  ++trafficGeneration_;
  tracker_.reset(keepRoute);
  locatedAt_.clear();
  publishTraffic(tracker_.view());
}

// `view` must not be null. Equal content keeps the old pointer and sends no signal, so ticks
// without new figures cause no redraw.
void AutoHomeState::publishTraffic(std::shared_ptr<const TrafficView> view) {
  if (view == traffic_ || *view == *traffic_) return;
  traffic_ = std::move(view);
  emit trafficChanged();
}

void AutoHomeState::setQuickPhase() {
  if (trayOwner()) tray_.update(status_);
}

// networkGeneration_ starts unset, so the first number to arrive counts as a change too. Figures
// from another network are dropped together with their route.
void AutoHomeState::containerChanged() {
  if (!mounted()) return;
  if (networkGeneration_ != containers_->networkGeneration()) {
    networkGeneration_ = containers_->networkGeneration();
    clearTraffic();
  }
  emit changed();
}

bool AutoHomeState::canMaintainRoutes() const {
  return foreground_ || (tray_.ready() && status_ == AutoStatus::connected);
}

std::int64_t AutoHomeState::elapsedMs() const { return clock_.monotonicMs() - startedAt_; }

bool AutoHomeState::signedIn() const { return mounted() && session().has_value(); }

// Returns a copy, so an operation can hold the session across its waits while the notifier's state
// changes.
std::optional<AuthAuthenticated> AutoHomeState::session() const {
  const AuthState& state = providers_.read(authNotifierProvider).state();
  if (const auto* auth = std::get_if<AuthAuthenticated>(&state)) return *auth;
  return std::nullopt;
}

bool AutoHomeState::trayOwner() const { return tray_.owner == this; }

void AutoHomeState::run(const char* what, std::function<QCoro::Task<>()> start) { runDetached(what, std::move(start)); }

// Built with default options, so these homes use the app's own clock, lifecycle and tray. The
// snack connection ends with the home.
const ProviderFamily<AutoHomeState, std::int64_t> autoHomeProvider{
    [](ProviderContainer& container, const std::int64_t& accountId) {
      auto home = std::make_unique<AutoHomeState>(container, accountId);
      // The app's homes show their passing messages in the app's one snack bar.
      QObject::connect(home.get(), &AutoHomeState::snack, &SnackHost::instance(), &SnackHost::show);
      return home;
    },
    "autoHomeProvider"};

}  // namespace kalo::app
