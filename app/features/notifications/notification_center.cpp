/*
 * Polls the service for the bound account's notices, shows them as toasts through the desktop
 * plug-in and turns clicks into taps. Binding an account starts the plug-in, arms the poll timer
 * and syncs the permission; a finished poll arms the next one while an account is bound.
 * Coroutines that touch members after a wait hold a weak reference to the life token and stop once
 * it has expired, because the centre may be destroyed meanwhile. Polling state and the account id
 * are shared by all of this, while the cursor, the sent permission and the assistant switch
 * persist in the preferences.
 */
#include "app/features/notifications/notification_center.h"

#include "app/core/app_info.h"
#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/json/json_values.h"
#include "app/core/test_environment.h"
#include "app/core/version/compare_versions.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/support_unread.h"
#include "app/features/notifications/desktop_notifier.h"

#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcNotices, "kalo.notifications")

using namespace std::chrono_literals;

// Keeps the low 30 bits, so a 64-bit notice id becomes a non-negative int: 1073741829 gives 5.
// toastIdOf in the header holds the same mask and must agree with it.
constexpr std::int64_t kToastIdMask = 0x3FFFFFFF;
constexpr int kReplyIdCycle = 1000;
// With the "…" a cut text has 178 units at most, which stays within kReplyTextLimit.
constexpr int kReplyTextCut = 177;

// A missing member, a null and a value of another type all read as none, so decode accepts partial
// objects.
std::optional<QString> textOf(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
}

// The reply as one line of at most the limit: trimmed, every run of white
// space one blank, a longer text cut and ended with "…". The cut never
// splits a surrogate pair, which no desktop could show.
QString replyLine(const QString& text) {
  QString line = text.simplified();
  if (line.size() <= NotificationCenter::kReplyTextLimit) return line;
  qsizetype keep = kReplyTextCut;
  // If unit 177 is the first half of a pair, 176 units are kept and the whole character goes.
  if (line[keep - 1].isHighSurrogate()) --keep;
  return line.left(keep) + QChar(0x2026);
}

QString assistantTitle() {
  return tr(QStringLiteral("Помощник ответил"), QStringLiteral("The assistant replied"), QStringLiteral("助手已回复"));
}

}  // namespace

// Both members are always written, null for none, so decode restores an equal tap.
QString NoticeTap::encode() const {
  const auto value = [](const std::optional<QString>& text) {
    return text ? Json(text->toStdString()) : Json(nullptr);
  };
  return QString::fromStdString(Json{{"action", value(action)}, {"url", value(url)}}.dump());
}

std::optional<NoticeTap> NoticeTap::decode(const std::optional<QString>& payload) {
  if (!payload) return std::nullopt;
  const std::optional<Json> value = decodeJson(payload->toStdString());
  if (!value || !value->is_object()) return std::nullopt;
  return NoticeTap{textOf(*value, "action"), textOf(*value, "url")};
}

std::string NotificationCenter::cursorKey(std::int64_t accountId) {
  return "notify_cursor_" + std::to_string(accountId);
}

std::string NotificationCenter::permissionKey(std::int64_t accountId) {
  return "notify_permission_sent_" + std::to_string(accountId);
}

// The clock and lifecycle references are declared before options_, so they are taken from the
// options before these are moved away; the timers need clock_ bound first.
NotificationCenter::NotificationCenter(ProviderContainer& ref, NotificationCenterOptions options)
    : ref_(&ref),
      clock_(options.clock != nullptr ? *options.clock : AppClock::instance()),
      lifecycle_(options.lifecycle != nullptr ? *options.lifecycle : WindowLifecycle::instance()),
      options_(std::move(options)),
      pollTimer_(clock_),
      unreadTimer_(clock_) {}

NotificationCenter::NotificationCenter()
    : clock_(AppClock::instance()), lifecycle_(WindowLifecycle::instance()), pollTimer_(clock_), unreadTimer_(clock_) {}

NotificationCenter::~NotificationCenter() {
  // Work still waiting touches nothing of this from now on.
  life_.reset();
  pollTimer_.cancel();
  unreadTimer_.cancel();
}

// The exchange empties the member as it returns the tap, so a second call gets none.
std::optional<NoticeTap> NotificationCenter::takePendingTap() { return std::exchange(pendingTap_, std::nullopt); }

QCoro::Task<> NotificationCenter::attach(AuthAuthenticated session) {
  if (inTestEnvironment()) co_return;
  const std::int64_t id = session.account().id;
  // Attaching the same account again only polls; its timers and plug-in start are already under
  // way.
  if (accountId_ == id) {
    co_await pollNow();
    co_return;
  }
  // Set before the first wait, so that a detach or another attach during the plug-in's start can
  // be told by comparing ids.
  accountId_ = id;
  unreadTimer_.startPeriodic(kUnreadPeriod, [this] {
    // The badge is refreshed only while the app is resumed; in the background the tick does
    // nothing.
    if (lifecycle_.resumed()) ref_->invalidate(supportUnreadProvider);
  });
  const std::weak_ptr<int> life = life_;
  bool started = true;
  try {
    co_await initPlugin();
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the desktop notifications could not start:" << e.what();
    started = false;
  }
  if (life.expired()) co_return;
  // The first poll at once, or a while later when no toast can be shown;
  // an account bound meanwhile has armed its own.
  // A detach meanwhile leaves nothing to sync.
  if (accountId_ != id) co_return;
  schedule(started ? 0ms : std::chrono::milliseconds(kIdlePoll));
  runDetached("The notice permission's sync", [this, session] { return syncPermission(session); });
}

// A poll in flight is not cancelled: it notices the changed account between toasts and, with no
// account bound, arms no further poll.
QCoro::Task<> NotificationCenter::detach() {
  pollTimer_.cancel();
  unreadTimer_.cancel();
  accountId_.reset();
  pendingTap_.reset();
  co_return;
}

// A poll already running makes this a no-op.
QCoro::Task<> NotificationCenter::pollNow() {
  if (!accountId_ || polling_) co_return;
  runDetached("The notice poll", [this] { return pollDesktop(); });
}

QCoro::Task<> NotificationCenter::askOnce(AuthState session) {
  if (inTestEnvironment()) co_return;
  if (const auto* signedIn = std::get_if<AuthAuthenticated>(&session)) co_await syncPermission(*signedIn);
}

void NotificationCenter::schedule(std::chrono::milliseconds delay) {
  pollTimer_.startOnce(delay, [this] { runDetached("The notice poll", [this] { return pollDesktop(); }); });
}

// Empty with `failed` untouched means nobody is signed in; the flag is only ever set to true, so
// the caller must initialise it to false.
std::optional<AuthAuthenticated> NotificationCenter::currentSession(bool* failed) const {
  try {
    const AuthState& state = ref_->read(authNotifierProvider).state();
    if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) return *signedIn;
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the session could not be read:" << e.what();
    *failed = true;
  }
  return std::nullopt;
}

// Throws when the store cannot be opened, so callers keep it inside their try blocks.
std::shared_ptr<Preferences> NotificationCenter::store() {
  if (options_.preferences) return Preferences::openOrThrow(options_.preferences);
  return Preferences::openOrThrow([] { return Preferences::openDefault(); });
}

QCoro::Task<> NotificationCenter::pollDesktop() {
  if (polling_) co_return;  // the running poll arms the next one
  // Set before the first wait, so a second poll started meanwhile returns at once. Every exit must
  // clear it, except those where the centre is gone.
  polling_ = true;
  const std::weak_ptr<int> life = life_;
  std::chrono::milliseconds next = kIdlePoll;
  // `next` is captured by reference, so the delay used is the one chosen by the time the poll
  // ends.
  const auto finish = [this, &next] {
    polling_ = false;
    if (accountId_) schedule(next);
  };

  bool sessionFailed = false;
  const std::optional<AuthAuthenticated> session = currentSession(&sessionFailed);
  if (sessionFailed) {
    finish();
    co_return;
  }
  // An unbound account compares unequal too, so a detached centre ends here without arming the
  // timer.
  if (!session || session->account().id != accountId_) {
    polling_ = false;
    if (accountId_) schedule(kIdlePoll);
    co_return;
  }
  const std::int64_t id = session->account().id;

  // The delay is settled before the fetch: 120 s when connected, otherwise 300 s. An unreadable
  // status keeps 300 s and does not stop the poll.
  try {
    QCoro::Task<AutoStatus> asking = ref_->read(autoVpnProvider).status();
    if (co_await std::move(asking) == AutoStatus::connected) next = kConnectedPoll;
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the connection's status could not be read:" << e.what();
  }
  if (life.expired()) co_return;

  try {
    const std::shared_ptr<Preferences> preferences = store();
    // Without a stored cursor the fetch gets none, as on an account's first poll.
    std::optional<std::int64_t> cursor;
    if (const std::optional<Preferences::Value> stored = preferences->get(cursorKey(id))) {
      cursor = exactInteger(*stored);
    }
    const QString appVersion = options_.appVersion ? options_.appVersion() : AppInfo::productVersion();
    // The build is dropped for comparing, so "1.4.2+87" becomes "1.4.2"; the fetch still sends the
    // full text.
    const QString ownVersion = appVersion.section(QLatin1Char('+'), 0, 0);

    NotificationsApi& api = ref_->read(notificationsApiProvider);
    QCoro::Task<NoticeBatch> fetching = api.fetch(*session, cursor, appVersion);
    const NoticeBatch batch = co_await std::move(fetching);
    if (life.expired()) co_return;

    std::vector<std::int64_t> shown;
    for (const AppNotice& notice : batch.notices) {
      // Leaving here stores no cursor and acknowledges nothing, so this account's next poll asks
      // from the old cursor again.
      if (accountId_ != id) {  // detached or bound anew: this walk is over
        finish();
        co_return;
      }
      // An update notice needs a three-part version above ownVersion; without a version, or with a
      // malformed or equal one, it is skipped. Other kinds are shown regardless of version.
      if (notice.kind == QLatin1String("update") && !(notice.version && isThreePartVersion(*notice.version) &&
                                                      compareVersions(*notice.version, ownVersion) > 0)) {
        continue;  // not newer than this app: passed over, never shown
      }
      // A toast that fails throws out of the loop, so the cursor stays put and the batch is asked
      // for again; toasts shown twice reuse their ids.
      QCoro::Task<> showing = show(notice.id, notice.title, notice.body, NoticeTap{notice.action, notice.url});
      co_await std::move(showing);
      if (life.expired()) co_return;
      shown.push_back(notice.id);
    }
    // Stored before the acknowledgement, so a failing ack does not bring the same toasts back. The
    // cursor also moves past the skipped updates, while ack names only the shown ones.
    preferences->setOrThrow(cursorKey(id), batch.cursor);
    if (!shown.empty()) {
      QCoro::Task<> acknowledging = api.ack(*session, shown);
      co_await std::move(acknowledging);
      if (life.expired()) co_return;
    }
  } catch (const std::exception& e) {
    // finish touches members, so it must not be reached once the centre is gone.
    if (life.expired()) co_return;
    qCWarning(lcNotices) << "the notice poll ended early:" << e.what();
  }
  finish();
}

QCoro::Task<> NotificationCenter::show(std::int64_t id, QString title, QString body, NoticeTap tap) {
  const std::weak_ptr<int> life = life_;
  // Starts the plug-in if an earlier start failed; a new failure reaches the caller as an
  // exception.
  co_await initPlugin();
  if (life.expired() || plugin_ == nullptr) co_return;
  QCoro::Task<> showing = plugin_->show(static_cast<int>(id & kToastIdMask), title, body, tap.encode());
  co_await std::move(showing);
}

QCoro::Task<> NotificationCenter::initPlugin() {
  // plugin_ is set only after a successful start, so a failed one is tried again by the next
  // caller.
  if (plugin_ != nullptr) co_return;
  // The start runs in a coroutine of its own: the shared task drops the
  // function that began it while the start still waits.
  QCoro::Task<> starting = starting_.run([this] { return startPlugin(); });
  co_await std::move(starting);
}

QCoro::Task<> NotificationCenter::startPlugin() {
  const std::weak_ptr<int> life = life_;
  DesktopNotifier& plugin = ref_->read(desktopNotifierProvider);
  // The plug-in belongs to the provider and may outlive the centre, so its click callback must not
  // hold a bare pointer.
  QPointer<NotificationCenter> self(this);
  QCoro::Task<> start = plugin.start([self](QString payload) {
    if (self) self->tapped(NoticeTap::decode(payload));
  });
  co_await std::move(start);
  if (life.expired()) co_return;
  plugin_ = &plugin;
  // Caught here because the plug-in already runs: an unreadable launch payload must not make the
  // start count as failed.
  try {
    QCoro::Task<std::optional<QString>> asking = plugin.launchPayload();
    const std::optional<QString> launch = co_await std::move(asking);
    if (life.expired()) co_return;
    if (launch) tapped(NoticeTap::decode(launch));
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the launching toast could not be read:" << e.what();
  }
}

void NotificationCenter::tapped(std::optional<NoticeTap> tap) {
  if (!tap) return;
  // With no listener the tap waits for takePendingTap; a later one overwrites it, so only the
  // newest click is kept.
  if (!isSignalConnected(QMetaMethod::fromSignal(&NotificationCenter::taps))) {
    pendingTap_ = std::move(tap);
    return;
  }
  // Queued so that listeners run after the plug-in's callback has returned; Qt drops the call if
  // the centre is destroyed first.
  QMetaObject::invokeMethod(
      this, [this, tap = *tap] { emit taps(tap); }, Qt::QueuedConnection);
}

QCoro::Task<> NotificationCenter::syncPermission(AuthAuthenticated session) {
  const std::weak_ptr<int> life = life_;
  try {
    const QString value = permission();
    const std::string key = permissionKey(session.account().id);
    const std::shared_ptr<Preferences> preferences = store();
    // Equal to the value last accepted for this account, so the service is not called.
    if (preferences->getString(key) == value.toStdString()) co_return;
    QCoro::Task<NoticePrefs> saving = ref_->read(notificationsApiProvider).savePrefs(session, std::nullopt, value);
    co_await std::move(saving);
    if (life.expired()) co_return;
    // Written only after the service accepted the value; recorded earlier, a failed call would
    // never be repeated.
    preferences->setOrThrow(key, value.toStdString());
  } catch (const std::exception& e) {
    // Tried again at the next attach, permission question or "Allow".
    qCWarning(lcNotices) << "the notice permission was not stored:" << e.what();
  }
}

QString NotificationCenter::permission() const { return QStringLiteral("granted"); }

QCoro::Task<QString> NotificationCenter::requestPermission() {
  try {
    co_await initPlugin();
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the desktop notifications could not start:" << e.what();
    co_return QStringLiteral("unknown");
  }
  co_return QStringLiteral("granted");
}

QCoro::Task<NoticePrefs> NotificationCenter::loadPrefs(AuthAuthenticated session) {
  const std::weak_ptr<int> life = life_;
  QCoro::Task<NoticePrefs> loading = ref_->read(notificationsApiProvider).prefs(session);
  NoticePrefs prefs = co_await std::move(loading);
  // The caller gets the answer even when the centre is gone; only the local copy is skipped.
  if (!life.expired()) cache(prefs);
  co_return prefs;
}

QCoro::Task<NoticePrefs> NotificationCenter::savePrefs(AuthAuthenticated session, NoticeSwitches switches) {
  const std::weak_ptr<int> life = life_;
  QCoro::Task<NoticePrefs> saving = ref_->read(notificationsApiProvider).savePrefs(session, std::move(switches));
  NoticePrefs answer = co_await std::move(saving);
  // Caches the service's answer, not the switches asked for, so the local copy follows what was
  // stored.
  if (!life.expired()) cache(answer);
  co_return answer;
}

// A storage failure is only logged, so it cannot turn a successful load or save into an error. The
// key carries no account id: accounts share the switch.
void NotificationCenter::cache(const NoticePrefs& prefs) {
  try {
    store()->setOrThrow(kAssistantKey, prefs.on());
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the assistant switch was not kept:" << e.what();
  }
}

QCoro::Task<> NotificationCenter::assistantReplied(QString text) {
  if (inTestEnvironment() || lifecycle_.resumed()) co_return;
  bool failed = false;
  // Signed out and unreadable session are treated alike here: no toast.
  if (!currentSession(&failed)) co_return;
  try {
    const std::optional<Preferences::Value> on = store()->get(kAssistantKey);
    // Only a stored false silences the toast; a missing or non-boolean value counts as on.
    if (on && on->is_boolean() && !on->get<bool>()) co_return;
    // Counted before the wait, so overlapping replies get different ids. They run down from
    // 1073741808 to 1073740809, then the 1001st reply reuses the first id and replaces that toast.
    const int n = replies_++;
    QCoro::Task<> showing = show(kReplyToastBase - (n % kReplyIdCycle), assistantTitle(), replyLine(text),
                                 NoticeTap{QStringLiteral("open"), std::nullopt});
    co_await std::move(showing);
  } catch (const std::exception& e) {
    qCWarning(lcNotices) << "the assistant's reply was not shown:" << e.what();
  }
}

const Provider<NotificationCenter> notificationCenterProvider{
    [](ProviderContainer& container) { return std::make_unique<NotificationCenter>(container); },
    "notificationCenterProvider"};

}  // namespace kalo::app
