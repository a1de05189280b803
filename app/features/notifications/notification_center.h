#pragma once

// The notification centre: the service's notices as desktop toasts while
// the app runs, their clicks as taps for the home screen, the support
// badge's refresh, the desktop permission kept on the service, and the
// notice switches of the settings sheet.

#include "app/core/async/shared_task.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/core/time/clock_timer.h"
#include "app/features/notifications/notifications_api.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class DesktopNotifier;
class WindowLifecycle;

// A clicked desktop notification: what it asks the home to do, and where.
// It travels as the toast's payload, {"action": …, "url": …} (null for
// none).
struct NoticeTap {
  std::optional<QString> action;
  std::optional<QString> url;

  QString encode() const;
  // No tap for no payload, one that is no JSON or no JSON object; members
  // that are not texts read as none.
  static std::optional<NoticeTap> decode(const std::optional<QString>& payload);
  bool operator==(const NoticeTap&) const = default;
};

struct NotificationCenterOptions {
  AppClock* clock = nullptr;                                  // the app's clock when none
  WindowLifecycle* lifecycle = nullptr;                       // the app's lifecycle when none
  std::function<std::shared_ptr<Preferences>()> preferences;  // the default store when empty
  std::function<QString()> appVersion;                        // AppInfo's version "+" build when empty
};

class NotificationCenter : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kConnectedPoll{120};
  static constexpr std::chrono::seconds kIdlePoll{300};  // also after a failure
  static constexpr std::chrono::seconds kUnreadPeriod{30};
  static constexpr int kReplyTextLimit = 180;  // UTF-16 units shown whole
  static constexpr int kReplyToastBase = 1073741808;

  // The preferences it writes.
  static std::string cursorKey(std::int64_t accountId);
  static std::string permissionKey(std::int64_t accountId);
  static constexpr char kAssistantKey[] = "notify_assistant_on";

  explicit NotificationCenter(ProviderContainer& ref, NotificationCenterOptions options = {});
  ~NotificationCenter() override;

  // The click that arrived while nobody listened to `taps` (the one that
  // launched the app); taken once.
  virtual std::optional<NoticeTap> takePendingTap();
  // Binds the centre to the session's account: the badge refresh, the
  // plug-in, the first poll at once and the permission sync.
  virtual QCoro::Task<> attach(AuthAuthenticated session);
  // Stops both timers and forgets the account and the pending tap.
  virtual QCoro::Task<> detach();
  // A notice poll now, not awaited, while an account is bound.
  virtual QCoro::Task<> pollNow();
  // The one permission sync the home asks for after `attach`.
  virtual QCoro::Task<> askOnce(AuthState session);
  // Stores the desktop permission on the service when it differs from the
  // one last stored for the account; never fails.
  virtual QCoro::Task<> syncPermission(AuthAuthenticated session);
  // The desktop's permission for notices: always granted here.
  virtual QString permission() const;
  // Starts the plug-in: "granted" once it runs, "unknown" when it cannot.
  virtual QCoro::Task<QString> requestPermission();
  // Opens nothing here and says so.
  bool openSystemSettings() const { return false; }
  // The notice switches, the assistant's kept locally; failures propagate.
  virtual QCoro::Task<NoticePrefs> loadPrefs(AuthAuthenticated session);
  virtual QCoro::Task<NoticePrefs> savePrefs(AuthAuthenticated session, NoticeSwitches switches);
  // The "assistant replied" toast, while the app is in the background.
  virtual QCoro::Task<> assistantReplied(QString text);

  std::optional<std::int64_t> accountId() const { return accountId_; }
  bool polling() const { return polling_; }
  // A toast's id for a notice id.
  static int toastIdOf(std::int64_t noticeId) { return static_cast<int>(noticeId & 0x3FFFFFFF); }

 signals:
  // The tap stream: every click on a notice, delivered from the event loop.
  void taps(const kalo::app::NoticeTap& tap);

 protected:
  // For stand-ins of tests that need no provider container.
  NotificationCenter();

 private:
  QCoro::Task<> initPlugin();
  QCoro::Task<> startPlugin();
  QCoro::Task<> pollDesktop();
  QCoro::Task<> show(std::int64_t id, QString title, QString body, NoticeTap tap);
  void tapped(std::optional<NoticeTap> tap);
  void schedule(std::chrono::milliseconds delay);
  void cache(const NoticePrefs& prefs);
  std::shared_ptr<Preferences> store();
  std::optional<AuthAuthenticated> currentSession(bool* failed) const;

  ProviderContainer* ref_ = nullptr;
  AppClock& clock_;
  WindowLifecycle& lifecycle_;
  NotificationCenterOptions options_;
  std::optional<NoticeTap> pendingTap_;
  std::optional<std::int64_t> accountId_;
  ClockTimer pollTimer_;
  ClockTimer unreadTimer_;
  bool polling_ = false;
  int replies_ = 0;
  DesktopNotifier* plugin_ = nullptr;  // the provider's, once it started
  SharedTask<void> starting_;          // the plug-in's start under way
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
extern const Provider<NotificationCenter> notificationCenterProvider;

}  // namespace kalo::app
