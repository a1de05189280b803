#pragma once

#include "app/core/async/shared_task.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/time/clock_timer.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/connection/auto_profile.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/connection/route_directory.h"
#include "app/features/android_auto/connection/traffic_tracker.h"
#include "app/features/android_auto/home/mac_tunnel_help.h"
#include "app/features/android_auto/home/subscription_term.h"
#include "app/features/android_auto/routes/container_traffic.h"
#include "app/features/android_auto/routes/route_containers.h"
#include "app/features/notifications/notification_center.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kalo::app {

class AutoVpn;
class DesktopTray;
class Preferences;
class QualityIo;

// The failure line of the home screen. Its message is kept as its choice of
// text and worded when read, so a change of language rewords it.
struct HomeFailure {
  std::optional<QString> code;        // the short code the user can copy
  std::optional<MacTunnelHelp> help;  // offers "How to fix it"; the message is its notice
  bool retry = false;                 // the failure ended a connect: "Try again"
  Wording text = nullptr;             // the message, unless `help` words it
  bool withCode = false;              // the message ends in " (code: <code>)"

  QString message() const;
  bool operator==(const HomeFailure&) const = default;
};

// How the home reaches the parts of the app beyond its providers; the
// defaults are the app's own.
struct AutoHomeOptions {
  AppClock* clock = nullptr;
  WindowLifecycle* lifecycle = nullptr;
  DesktopTray* tray = nullptr;
  std::function<std::shared_ptr<Preferences>()> preferences{};
  // Puts a text on the system clipboard; throws when it could not.
  std::function<QCoro::Task<>(QString)> writeClipboard{};
  // A fresh I/O for one route probe or health check; by default over the
  // app's client.
  std::function<std::shared_ptr<QualityIo>()> probeIo{};
};

// The desktop's clipboard: the text as plain text, read back to tell that
// it arrived.
QCoro::Task<> writeSystemClipboard(QString text);

// The signed-in home screen's state: the status on show, the running
// profile and container connection, the live traffic, the subscription
// term, the failure on display, the flags that keep operations apart and
// the timers that drive the periodic work. One per signed-in account, owned
// by the app root through `autoHomeProvider`; the view, the tray and the
// notifications follow it through `changed`.
//
// Everything runs on the event loop. Every operation captures the operation
// generation at its start and, after each wait, gives up silently when the
// home was disposed or destroyed or the generation moved on. Disposing the
// home never stops the connection.
//
// The operations live in files by concern: state and timers
// (auto_home_state.cpp), the access re-check (home_access.cpp), the connect
// flow (home_connect.cpp), failure presentation (home_failure.cpp), route
// upkeep (home_upkeep.cpp), probes and health checks (home_probe.cpp), the
// statistics read (home_traffic.cpp), Advanced route switches
// (home_advanced.cpp) and commands (home_commands.cpp).
class AutoHomeState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root makes one home per signed-in account")
  Q_PROPERTY(QString accountLabel READ accountLabel CONSTANT)
  Q_PROPERTY(QString statusName READ statusName NOTIFY changed)
  Q_PROPERTY(QString termLabel READ termLabel NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)

 public:
  // Preferences keys of the home's layout choices.
  static constexpr char kGrannyModeKey[] = "brio_granny_mode";
  static std::string advancedKey(std::int64_t accountId);  // "brio_advanced_<accountId>"

  static constexpr std::chrono::milliseconds kForegroundTick{1'000};
  static constexpr std::chrono::milliseconds kHiddenTick{5'000};
  static constexpr std::chrono::milliseconds kPollInterval{2'000};
  static constexpr std::chrono::milliseconds kStatusLimit{5'000};
  static constexpr std::chrono::milliseconds kNetworkLimit{12'000};
  static constexpr std::chrono::milliseconds kFinalStatsLimit{400};
  static constexpr std::chrono::milliseconds kStatsLimit{2'000};
  static constexpr std::chrono::milliseconds kRecheckAfterFailure{60'000};
  static constexpr std::chrono::seconds kDefaultRefresh{3'600};

  AutoHomeState(ProviderContainer& providers, std::int64_t accountId, AutoHomeOptions options = {});
  ~AutoHomeState() override;

  // Leaves the tray, stops the timers and the route containers; operations
  // still under way give up at their next check. Once only.
  void dispose();
  bool mounted() const { return !disposed_; }
  std::int64_t accountId() const { return accountId_; }
  ProviderContainer& providers() const { return providers_; }

  // The app's place in front or behind changed.
  void didChangeAppLifecycleState(LifecycleState state);

  // From disconnected connects (over a container connection when the
  // service offers one, else the Auto profile), while connecting cancels
  // when asked to, when connected disconnects. `forceAuto` connects in
  // Auto mode whatever the Advanced choice.
  QCoro::Task<> toggle(bool cancelConnection = false, bool forceAuto = false);
  // Reads the controller's status, at most 5 s, and shows it.
  QCoro::Task<> readStatus();
  // Re-checks access: the container connection's renewal, else the Auto
  // profile, its term and the next re-check; failures are shown.
  QCoro::Task<> refreshAccess();
  // Shows what an operation of generation `generation` failed with; a
  // connect's failure (`connecting`) offers "Try again".
  QCoro::Task<> showFailure(std::exception_ptr error, int generation, bool connecting = false);

  // Route upkeep and traffic. Never fail. (The poll is virtual so that
  // tests can see who asks for it.)
  virtual QCoro::Task<> pollContainer(bool force = false);
  struct Move {
    bool renew = false;
    bool failedManual = false;
    bool serviceHandover = false;
    bool directProviderCheck = false;
    std::optional<std::string> requiredRoute{};
  };
  QCoro::Task<> moveContainerConnection(AuthAuthenticated auth, Move move);
  QCoro::Task<> readTraffic();
  // One probe of the snapshot's probe routes, at most once a minute.
  QCoro::Task<> probeRoutes(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model);
  // Tests the manual route that sends without receiving; after two failed
  // tests reports it and moves away from it.
  QCoro::Task<> checkManualHealth(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model,
                                  ContainerConnection connection);
  // A tap on an Advanced route of the panel built on network generation
  // `networkGeneration` and snapshot `revision`: remembered while
  // disconnected, switched to while connected. Never fails.
  QCoro::Task<> selectAdvancedRoute(std::shared_ptr<RouteContainers> model, ContainerRoute route,
                                    std::int64_t networkGeneration, std::string revision);

  // Commands from the tray, the host, the account sheet and notices.
  QCoro::Task<> desktopCommand(AutoStatus status);
  QCoro::Task<> quitDesktop();
  QCoro::Task<> desktopWake();
  void routeChanged();
  void setGrannyMode(bool on);
  // The view's mode button: Advanced mode on or off, stored for the
  // account; switched on, the route list is polled at once.
  void setAdvanced(bool on);
  // The screen that shows this home: the context of the pages it opens.
  void setScreen(QQuickItem* screen) { screen_ = screen; }
  QQuickItem* screen() const { return screen_; }
  QCoro::Task<> onNoticeTap(std::optional<NoticeTap> tap);
  // The view's "Sign out": stops the connection (at most 3 s) and signs
  // this device out; the gate then shows the sign-in.
  QCoro::Task<> signOut();
  // The renew button: the web panel for e-mail accounts, the bot's tariffs
  // for Telegram ones.
  QCoro::Task<> renewSubscription();
  // Opens `address` outside the app; a failure shows the address in a snack.
  QCoro::Task<> openLink(QUrl address);
  // Puts a failure's code on the clipboard; then "Error code copied".
  QCoro::Task<> copyFailureCode(QString code);
  // The failure's "How to fix it": its help dialog.
  QCoro::Task<> showHelp();
  // The account sheet's deletion of the account.
  QCoro::Task<> deleteAccount();
  // Shows the status on the tray while this home owns it.
  void updateTray() { setQuickPhase(); }

  // What the view shows.
  const std::optional<AutoStatus>& status() const { return status_; }
  const std::shared_ptr<const TrafficView>& traffic() const { return traffic_; }
  const std::optional<HomeFailure>& failure() const { return failure_; }
  QString termLabel() const { return term_.label(); }
  const QString& termText() const { return term_.text(); }
  bool endsSoon() const { return term_.endsSoon(); }
  bool busy() const { return busy_; }
  // The route a switch under way goes to, on its network generation.
  std::optional<std::pair<std::int64_t, ContainerRoute>> pendingSwitch() const {
    if (!pendingSwitch_) return std::nullopt;
    return std::make_pair(pendingSwitch_->networkGeneration, pendingSwitch_->route);
  }
  bool fetchingProfile() const { return fetchingProfile_; }
  bool closing() const { return closing_; }
  bool advanced() const { return advanced_; }
  bool grannyMode() const { return grannyMode_; }
  // The term reads "Subscription inactive": no end is known and the
  // service said the subscription is not active.
  bool termInactive() const;
  QString accountLabel() const { return QString::number(accountId_); }
  QString statusName() const { return status_ ? autoStatusName(*status_) : QString(); }
  QString failureMessage() const { return failure_ ? failure_->message() : QString(); }

  // What the operations hold.
  const std::optional<AutoProfile>& profile() const { return profile_; }
  const RouteDirectory& directory() const { return directory_; }
  const std::optional<ContainerConnection>& connection() const { return connection_; }
  const std::optional<std::string>& attemptId() const { return attemptId_; }
  const std::optional<std::int64_t>& leaseGeneration() const { return leaseGeneration_; }
  RouteContainers* containers() const { return containers_.get(); }
  std::shared_ptr<RouteContainers> sharedContainers() const { return containers_; }
  int generation() const { return generation_; }
  bool foreground() const { return foreground_; }
  bool accessTimerPending() const { return accessTimer_.active(); }
  bool ticking() const { return ticker_.active(); }
  bool polling() const { return pollTimer_.active(); }
  // Milliseconds on the home's stopwatch, which starts with the home.
  std::int64_t elapsedMs() const;
  // Routes may be kept up: in front, or behind with a ready tray while
  // connected.
  bool canMaintainRoutes() const;

 signals:
  // Every change of what the home shows.
  void changed();
  // A new live traffic view.
  void trafficChanged();
  // A passing message for the view's snack bar.
  void snack(const QString& text);

 private:
  struct PendingSwitch {
    std::int64_t networkGeneration;
    ContainerRoute route;
  };
  // What a probe keeps from its start.
  struct ProbeRun {
    AuthAuthenticated auth;
    std::shared_ptr<RouteContainers> model;
    AutoStatus status;
    int generation;
    std::int64_t network;
    std::string route;
    bool wasConfirmed;
  };

  // auto_home_state.cpp
  void initState();
  void afterFirstFrame();
  QCoro::Task<> startNotices(AuthAuthenticated auth);
  void resume();
  void startForegroundTick();
  void tickTerm();
  void clearTraffic(bool keepRoute = false);
  void setQuickPhase();
  void publishTraffic(std::shared_ptr<const TrafficView> view);
  void containerChanged();
  bool signedIn() const;
  std::optional<AuthAuthenticated> session() const;
  bool trayOwner() const;
  void run(const char* what, std::function<QCoro::Task<>()> start);

  // home_access.cpp
  void schedule(const AutoProfile& profile);
  void after(std::chrono::milliseconds delay);
  QCoro::Task<> resumeAccess();
  QCoro::Task<AutoProfile> access();
  QCoro::Task<> checkMissingExpiry();
  void setTerm(std::optional<std::int64_t> expiresAtMs, TermFallback fallback);

  // home_connect.cpp
  QCoro::Task<> connectFlow(int generation, std::optional<AuthAuthenticated> captured, bool advanced,
                            std::optional<ContainerRoute> selection);
  QCoro::Task<> stopFlow(int generation, std::optional<AuthAuthenticated> captured, AutoStatus was);
  QCoro::Task<> readContainerNetwork(AuthAuthenticated auth);
  QCoro::Task<> resolveContainerNetwork(AuthAuthenticated auth);
  // The controller's start; a failure of a container connection's start is
  // kept for the service. True when the controller took the profile.
  QCoro::Task<bool> startWithHistory(AutoVpn& vpn, AutoProfile profile, std::optional<AuthAuthenticated> auth,
                                     std::optional<ContainerConnection> connection, bool onlyIfConnected = false,
                                     bool remember = true);
  QCoro::Task<> rememberStartupFailure(AuthAuthenticated auth, ContainerConnection connection, QString text);
  void useContainerProfile(const ContainerConnection& connection);
  void closeEngineTelemetry();
  void notifyAutoFallback();

  // home_probe.cpp
  bool probeUsable(const ProbeRun& run) const;
  QCoro::Task<> probeRoute(ProbeRun run);
  QCoro::Task<> checkRoute(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model,
                           ContainerConnection connection, int generation);

  // home_advanced.cpp
  QCoro::Task<> switchRoute(AuthAuthenticated auth, std::shared_ptr<RouteContainers> model, ContainerRoute route,
                            std::int64_t networkGeneration, int generation);

  // home_traffic.cpp
  void handTraffic(const AuthAuthenticated& auth, const std::optional<Json>& stats, std::int64_t now);
  QCoro::Task<> locateRoute(std::shared_ptr<const TrafficView> view);
  QCoro::Task<> confirmContainerTraffic(AuthAuthenticated auth, ContainerConnection connection, std::string routeId,
                                        std::int64_t elapsedMs, std::optional<std::int64_t> bps);

  ProviderContainer& providers_;
  const std::int64_t accountId_;
  AppClock& clock_;
  WindowLifecycle& lifecycle_;
  DesktopTray& tray_;
  QPointer<QQuickItem> screen_;
  std::function<std::shared_ptr<Preferences>()> openPreferences_;
  std::function<QCoro::Task<>(QString)> writeClipboard_;
  std::function<std::shared_ptr<QualityIo>()> makeProbeIo_;
  const std::int64_t startedAt_;  // monotonic ms at creation

  // The fields of the home, in the order of their description.
  std::optional<AutoStatus> status_;
  std::shared_ptr<const TrafficView> traffic_ = TrafficView::empty();
  TrafficTracker tracker_;
  RouteDirectory directory_;
  std::optional<AutoProfile> profile_;
  std::optional<std::string> attemptId_;
  std::optional<std::int64_t> leaseGeneration_;
  // Shared with the operations that wait for it, so it outlives a home
  // destroyed meanwhile.
  std::shared_ptr<RouteContainers> containers_;
  std::optional<std::int64_t> networkGeneration_;
  std::optional<ContainerConnection> connection_;
  std::optional<ContainerTraffic> containerTraffic_;
  std::optional<PendingSwitch> pendingSwitch_;
  bool advanced_ = false;
  bool grannyMode_ = false;
  bool grannyChosen_ = false;
  bool polling_ = false;
  SharedTask<void> networkRead_;
  std::int64_t pollAfter_ = 0;
  std::int64_t snapshotAfter_ = 0;
  std::int64_t probeAfter_ = 0;
  bool probing_ = false;
  std::optional<std::string> probeCursor_;
  std::shared_ptr<QualityIo> probeIo_;
  ClockTimer pollTimer_;
  std::map<std::string, std::int64_t> locatedAt_;
  std::int64_t lastLocate_ = -60'000;
  bool locating_ = false;
  bool readingTraffic_ = false;
  int trafficGeneration_ = 0;
  std::optional<HomeFailure> failure_;
  bool fetchingProfile_ = false;
  bool busy_ = false;
  int generation_ = 0;
  int renewFailures_ = 0;
  bool readingStatus_ = false;
  bool foreground_ = true;
  ClockTimer ticker_;
  ClockTimer accessTimer_;
  SharedTask<AutoProfile> accessFetch_;
  SubscriptionTerm term_;
  std::shared_ptr<int> expiryCheck_;  // the account term check in flight
  QMetaObject::Connection noticeTaps_;
  bool closing_ = false;
  bool disposed_ = false;
};

// One home per signed-in account.
extern const ProviderFamily<AutoHomeState, std::int64_t> autoHomeProvider;

}  // namespace kalo::app
