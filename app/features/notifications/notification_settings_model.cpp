/*
 * Runs the state behind the notification settings sheet: the account's notice switches, the
 * desktop permission, one error line and the texts. `open` resets the state and starts `load`,
 * while `toggle` and `allow` start their own detached coroutines, which reach the service through
 * the notification center. The steps share `round_` and `shown_`: each remembers the round it
 * began in and, after waiting, applies its result to the sheet only if that opening is still on
 * screen. A null `switches_` means nothing has been loaded, and without an error that is what the
 * sheet shows as loading.
 */
#include "app/features/notifications/notification_settings_model.h"

#include "app/core/async/detached.h"
#include "app/core/auth/auth_session.h"
#include "app/features/notifications/notification_center.h"

#include <QLoggingCategory>
#include <QPointer>

#include <exception>
#include <utility>
#include <variant>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcNoticeSettings, "kalo.notifications.settings")

QString loadFailed() {
  return tr(QStringLiteral("Не удалось загрузить настройки. Проверьте интернет."),
            QStringLiteral("Couldn't load the settings. Check your internet."),
            QStringLiteral("无法加载设置，请检查网络。"));
}

QString saveFailed() {
  return tr(QStringLiteral("Не удалось сохранить. Попробуйте ещё раз."),
            QStringLiteral("Couldn't save. Please try again."), QStringLiteral("保存失败，请重试。"));
}

QString allowInSettings() {
  return tr(QStringLiteral("Разрешите уведомления для Kalo Brio в настройках системы."),
            QStringLiteral("Allow notifications for Kalo Brio in the system settings."),
            QStringLiteral("请在系统设置中允许 Kalo Brio 发送通知。"));
}

// What the sheet calls each switch it lists.
struct SwitchWording {
  // Must match a name in `kNoticeSwitches` exactly, since `labelOf` compares the two as plain
  // text.
  const char* key;
  // A function rather than a finished text, so each reading gives the words in the language of
  // that moment.
  Wording title;
  Wording subtitle;
};
// The order of rows has no effect on the sheet, which follows `kNoticeSwitches`. A name added
// there needs a row here too: without one `keys` and `values` would hold it, but `labels`,
// `titles` and `subtitles` would skip it.
const SwitchWording kSwitchWordings[] = {
    {"expiry",
     [] {
       return tr(QStringLiteral("Окончание подписки"), QStringLiteral("Subscription ending"),
                 QStringLiteral("订阅到期"));
     },
     [] {
       return tr(QStringLiteral("За 3 дня, за сутки и в день окончания"),
                 QStringLiteral("3 days before, the day before and on the last day"),
                 QStringLiteral("到期前 3 天、前 1 天及到期当天"));
     }},
    {"broadcast",
     [] {
       return tr(QStringLiteral("Новости и акции"), QStringLiteral("News and offers"), QStringLiteral("新闻与优惠"));
     },
     [] {
       return tr(QStringLiteral("Сообщения от команды Kalo"), QStringLiteral("Messages from the Kalo team"),
                 QStringLiteral("来自 Kalo 团队的消息"));
     }},
    {"update",
     [] {
       return tr(QStringLiteral("Новые версии приложения"), QStringLiteral("New app versions"),
                 QStringLiteral("应用新版本"));
     },
     [] {
       return tr(QStringLiteral("Когда выходит обновление"), QStringLiteral("When an update comes out"),
                 QStringLiteral("有更新时"));
     }},
    {"assistant",
     [] {
       return tr(QStringLiteral("Ответы помощника"), QStringLiteral("Assistant replies"), QStringLiteral("助手回复"));
     },
     [] {
       return tr(QStringLiteral("Если ответ пришёл, пока приложение свёрнуто"),
                 QStringLiteral("If a reply comes while the app is in the background"),
                 QStringLiteral("应用在后台时收到的回复"));
     }},
    {"support",
     [] {
       return tr(QStringLiteral("Ответы поддержки"), QStringLiteral("Support replies"), QStringLiteral("客服回复"));
     },
     [] {
       return tr(QStringLiteral("Когда вам пишет оператор"), QStringLiteral("When a support agent messages you"),
                 QStringLiteral("客服回复时"));
     }},
};

// Gives the first entry with this name, or null when there is none, so that "absent" and "off"
// stay apart. The pointer leads into `switches` and holds only while that list is alive and
// unchanged.
const bool* valueIn(const NoticeSwitches& switches, const QString& key) {
  for (const auto& [name, on] : switches) {
    if (name == key) return &on;
  }
  return nullptr;
}

// Walks the fixed list of names and not the loaded map, which gives the sheet a steady order. A
// name the fixed list lacks is left out, and one that stands twice in the map is listed once.
QStringList keysOf(const std::optional<NoticeSwitches>& switches) {
  QStringList keys;
  if (!switches) return keys;
  for (const char* key : kNoticeSwitches) {
    if (valueIn(*switches, QLatin1String(key)) != nullptr) keys.push_back(QLatin1String(key));
  }
  return keys;
}

}  // namespace

// The container is kept by reference and read on later calls, so it has to outlive the model.
NotificationSettingsModel::NotificationSettingsModel(ProviderContainer& providers, QObject* parent)
    : TextsModel(providers, parent), providers_(providers) {
  // The error line is worded when it is read: it follows the language too.
  connect(this, &TextsModel::textsChanged, this, &NotificationSettingsModel::changed);
}

std::optional<NoticeSwitchLabel> NotificationSettingsModel::labelOf(const QString& key) {
  for (const SwitchWording& wording : kSwitchWordings) {
    if (key == QLatin1String(wording.key)) return NoticeSwitchLabel{key, wording.title(), wording.subtitle()};
  }
  return std::nullopt;
}

std::vector<NoticeSwitchLabel> NotificationSettingsModel::labels() const {
  std::vector<NoticeSwitchLabel> out;
  for (const QString& key : keys()) {
    if (std::optional<NoticeSwitchLabel> label = labelOf(key)) out.push_back(std::move(*label));
  }
  return out;
}

QString NotificationSettingsModel::title() const {
  // The qualified name is needed in the members: inside a QObject class a plain `tr` would find
  // `QObject::tr` before the app's own function.
  return kalo::app::tr(QStringLiteral("Уведомления"), QStringLiteral("Notifications"), QStringLiteral("通知"));
}

QString NotificationSettingsModel::hint() const {
  return kalo::app::tr(
      QStringLiteral("Разрешите уведомления, чтобы не пропустить окончание подписки и обновления."),
      QStringLiteral("Allow notifications so you don't miss the end of your subscription or an update."),
      QStringLiteral("请允许通知，以免错过订阅到期提醒和更新。"));
}

QString NotificationSettingsModel::allowText() const {
  return kalo::app::tr(QStringLiteral("Разрешить уведомления"), QStringLiteral("Allow notifications"),
                       QStringLiteral("允许通知"));
}

QString NotificationSettingsModel::footnote() const {
  return kalo::app::tr(QStringLiteral("На компьютере уведомления приходят, пока приложение запущено."),
                       QStringLiteral("On a computer, notifications come while the app is running."),
                       QStringLiteral("在电脑上，仅在应用运行时接收通知。"));
}

QStringList NotificationSettingsModel::keys() const { return keysOf(switches_); }

QVariantMap NotificationSettingsModel::titles() const {
  QVariantMap out;
  for (const NoticeSwitchLabel& label : labels()) out.insert(label.key, label.title);
  return out;
}

QVariantMap NotificationSettingsModel::subtitles() const {
  QVariantMap out;
  for (const NoticeSwitchLabel& label : labels()) out.insert(label.key, label.subtitle);
  return out;
}

QVariantMap NotificationSettingsModel::values() const {
  QVariantMap out;
  if (!switches_) return out;
  for (const QString& key : keys()) {
    const bool* on = valueIn(*switches_, key);
    // `keys` lists only names the map holds, so the stored value decides here; the null test
    // merely reads an absent switch as on, as the service's answers are read.
    out.insert(key, on == nullptr || *on);
  }
  return out;
}

std::optional<QString> NotificationSettingsModel::error() const {
  if (!error_) return std::nullopt;
  // `error_` holds the function, not its text, so a message already on screen changes its language
  // at the next reading.
  return (*error_)();
}

// Returns a copy, which the coroutines can keep across their waits even if the session changes
// meanwhile. A session that cannot be read is logged and counts as signed out.
std::optional<AuthAuthenticated> NotificationSettingsModel::session() const {
  try {
    const AuthState& state = readAuthSession(providers_).state();
    if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) return *signedIn;
  } catch (const std::exception& e) {
    qCWarning(lcNoticeSettings) << "the session could not be read:" << e.what();
  }
  return std::nullopt;
}

NotificationCenter& NotificationSettingsModel::center() const { return providers_.read(notificationCenterProvider); }

// Tells of a change in the set of keys only: flipping "update" from on to off emits nothing here,
// while gaining "support" emits `keysChanged`. The callers emit `changed` themselves, after
// setting the other fields that belong to the same step.
void NotificationSettingsModel::setSwitches(std::optional<NoticeSwitches> switches) {
  const QStringList before = keys();
  switches_ = std::move(switches);
  if (keys() != before) emit keysChanged();
}

void NotificationSettingsModel::open() {
  // The number is needed besides `shown_`. Opening gives round 1, closing 2 and opening again 3:
  // an answer from round 1 then finds the sheet shown, yet 1 is not 3, and it is dropped.
  ++round_;
  shown_ = true;
  setSwitches(std::nullopt);
  permission_ = QString::fromLatin1(kUnknown);
  error_.reset();
  // A save from an earlier opening returns without touching `busy_`, so the flag has to be cleared
  // here or the new opening would refuse flips.
  busy_ = false;
  emit changed();
  // The weak pointer covers a model destroyed before the detached task gets to run; the task then
  // ends without doing anything.
  runDetached("Loading the notice switches", [self = QPointer<NotificationSettingsModel>(this)]() -> QCoro::Task<> {
    if (self) co_await self->load();
  });
}

void NotificationSettingsModel::close() {
  // What the sheet showed stays as it was while it slides away; the next
  // opening starts afresh.
  ++round_;
  shown_ = false;
}

void NotificationSettingsModel::toggle(const QString& key, bool value) {
  runDetached("Saving the notice switches",
              [self = QPointer<NotificationSettingsModel>(this), key, value]() -> QCoro::Task<> {
                if (self) co_await self->toggleSwitch(key, value);
              });
}

void NotificationSettingsModel::allow() {
  runDetached("Allowing desktop notifications", [self = QPointer<NotificationSettingsModel>(this)]() -> QCoro::Task<> {
    if (self) co_await self->allowNotifications();
  });
}

// Without a session the sheet keeps its loading look and asks nothing.
QCoro::Task<> NotificationSettingsModel::load() {
  const std::optional<AuthAuthenticated> signedIn = session();
  if (!signedIn || !shown_) co_return;
  const QPointer<NotificationSettingsModel> self(this);
  const int round = round_;
  NotificationCenter& centre = center();
  // Read before the wait but stored after it, together with the answer, so the sheet gets both in
  // one `changed`. It is stored after a failed load as well, which keeps the hint in line with the
  // permission.
  const QString permission = centre.permission();
  std::optional<NoticeSwitches> answer;
  try {
    QCoro::Task<NoticePrefs> loading = centre.loadPrefs(*signedIn);
    answer = (co_await std::move(loading)).switches;
  } catch (const std::exception& e) {
    qCWarning(lcNoticeSettings) << "the notice switches could not be loaded:" << e.what();
  }
  // `self` has to be tested first, because `current` reads members of a model that may be gone
  // after the wait.
  if (!self || !current(round)) co_return;
  permission_ = permission;
  if (answer) {
    setSwitches(std::move(answer));
  } else {
    error_ = loadFailed;
  }
  emit changed();
}

// The switch flips at once and the whole map goes to the service, whose
// answer then stands; a failure puts the switches back as they were.
QCoro::Task<> NotificationSettingsModel::toggleSwitch(QString key, bool value) {
  const std::optional<AuthAuthenticated> signedIn = session();
  // Flips are refused until a map is loaded and while a save is under way. One save at a time
  // means `kept` is never a value still waiting for its own answer.
  if (!signedIn || !switches_ || busy_ || !shown_) co_return;
  const QPointer<NotificationSettingsModel> self(this);
  const int round = round_;
  // The copy to return to if the save fails; `next` is the one that gets changed and sent.
  const NoticeSwitches kept = *switches_;
  NoticeSwitches next = kept;
  bool found = false;
  for (auto& [name, on] : next) {
    if (name == key) {
      on = value;
      found = true;
    }
  }
  // A switch the map lacked is added. With "support" absent, flipping it makes the list five long
  // and emits `keysChanged`; if the save fails, `kept` takes it away again and the signal comes a
  // second time.
  if (!found) next.emplace_back(key, value);
  busy_ = true;
  error_.reset();
  // Passes a copy, and has to come before the save below, which moves `next` away.
  setSwitches(next);
  emit changed();

  std::optional<NoticeSwitches> answer;
  try {
    QCoro::Task<NoticePrefs> saving = center().savePrefs(*signedIn, std::move(next));
    answer = (co_await std::move(saving)).switches;
  } catch (const std::exception& e) {
    qCWarning(lcNoticeSettings) << "the notice switches could not be saved:" << e.what();
  }
  // An outdated save must leave `busy_` alone too, as by now the flag may belong to a save of the
  // newer opening.
  if (!self || !current(round)) co_return;
  if (answer) {
    // The answer replaces the flipped map whole, so a switch the service kept at another value
    // shows that value.
    setSwitches(std::move(answer));
  } else {
    setSwitches(kept);
    error_ = saveFailed;
  }
  busy_ = false;
  emit changed();
}

// Starts the desktop notifications; when they cannot start, points to the
// system settings. The permission is read again afterwards and kept on the
// service, also when the sheet closed meanwhile.
QCoro::Task<> NotificationSettingsModel::allowNotifications() {
  const QPointer<NotificationSettingsModel> self(this);
  // Only remembered here, not tested: the request goes ahead whether or not the sheet is shown,
  // and the round decides later what the sheet may display.
  const int round = round_;
  NotificationCenter& centre = center();
  QCoro::Task<QString> requesting = centre.requestPermission();
  const QString answer = co_await std::move(requesting);
  if (!self) co_return;
  // The order of the tests matters. A granted permission stops at the first, so the system
  // settings are not opened; otherwise they are opened even if the sheet has closed, and the
  // message appears only when that fails and the same opening is still shown.
  if (answer != QLatin1String(kGranted) && !centre.openSystemSettings() && current(round)) {
    error_ = allowInSettings;
    emit changed();
  }
  const QString permission = centre.permission();
  // Signed out, there is no account to store the permission for, so this step is skipped and the
  // sheet is still updated below.
  if (const std::optional<AuthAuthenticated> signedIn = session()) {
    QCoro::Task<> syncing = centre.syncPermission(*signedIn);
    co_await std::move(syncing);
    // The sync is a second wait, so the model may have gone since the earlier test.
    if (!self) co_return;
  }
  if (!current(round)) co_return;
  permission_ = permission;
  emit changed();
}

}  // namespace kalo::app
