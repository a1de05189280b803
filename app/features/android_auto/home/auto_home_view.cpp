/*
 * Stands between the home's state and the screen: it turns the state into a look and texts, and
 * presses into operations on the home. A change of the home goes through homeUpdated to the tray
 * and then to refresh, which computes look_ anew and emits `changed`. Presses take the other way:
 * they test the look or `closing`, then start the home's operation, the asynchronous ones through
 * run. The view works without a home as well, and setHome may swap homes at any time, rebuilding
 * the models that depend on one.
 */
#include "app/features/android_auto/home/auto_home_view.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"
#include "common/service_hosts.h"

#include <stdexcept>

namespace kalo::app {

AutoHomeView::AutoHomeView(QObject* parent) : AutoHomeView(nullptr, parent) {}

AutoHomeView::AutoHomeView(AutoHomeState* home, QObject* parent) : QObject(parent) {
  connect(&LangWatch::instance(), &LangWatch::changed, this, &AutoHomeView::languageChanged);
  setHome(home);
}

// Null is allowed and leaves the view without models. Setting the same home again does nothing, so
// its models keep their state. The old home is disconnected before the pointer moves on; otherwise
// its changes would still refresh this view.
void AutoHomeView::setHome(AutoHomeState* home) {
  if (home == home_) return;
  if (home_) disconnect(home_, nullptr, this, nullptr);
  home_ = home;
  telegram_ = home_ ? std::make_unique<TelegramButtonsModel>(home_->providers()) : nullptr;
  notificationSettings_ = home_ ? std::make_unique<NotificationSettingsModel>(home_->providers()) : nullptr;
  accountSheet_ =
      home_ ? std::make_unique<AccountSheetState>(
                  home_->providers(),
                  AccountSheetActions{// The session's deletion as the home hands it on; a home gone fails it.
                                      .deleteAccount = [home = QPointer<AutoHomeState>(home_)]() -> QCoro::Task<> {
                                        // Thrown rather than passed over in silence, so the sheet
                                        // doesn't take the account for deleted. The weak pointer
                                        // is needed because the sheet can ask after the home was
                                        // destroyed.
                                        if (!home) throw std::runtime_error("the home has gone");
                                        co_await home->deleteAccount();
                                      },
                                      .switchGrannyMode = [this](bool on) { switchGrannyMode(on); }})
            : nullptr;
  if (home_) {
    connect(home_, &AutoHomeState::changed, this, &AutoHomeView::homeUpdated);
    connect(home_, &AutoHomeState::trafficChanged, this, &AutoHomeView::refresh);
    connect(home_, &QObject::destroyed, this, &AutoHomeView::refresh);
    // The view lives in its screen's item, which pages the home opens
    // take as their context.
    home_->setScreen(qobject_cast<QQuickItem*>(parent()));
    // The status may have been read before this view was attached, so the tray gets it now and not
    // at the next change.
    home_->updateTray();
  }
  emit homeChanged();
  refresh();
}

// Every change of the home reaches the tray, then the view.
void AutoHomeView::homeUpdated() {
  if (home_) home_->updateTray();
  refresh();
}

// A failure on display is produced again, in the new language, by a fresh
// re-check; the texts follow at once.
void AutoHomeView::languageChanged() {
  // A home already disposed is left alone. Without a failure on display no re-check is needed: the
  // button texts are worded when read, so refresh is enough.
  if (home_ && home_->mounted() && home_->failure()) {
    run("The re-check after a change of language", [](AutoHomeState& home) { return home.refreshAccess(); });
  }
  refresh();
}

// The look is rebuilt whole from the home's present facts, so no part can lag behind another;
// without a home, default facts give the empty look. The sheet gets its layout flag before
// `changed` goes out, so listeners see both in step.
void AutoHomeView::refresh() {
  look_ = home_ ? homeLook(HomeFacts::of(*home_)) : homeLook(HomeFacts{});
  if (accountSheet_) accountSheet_->setGrannyMode(grannyMode());
  emit changed();
}

// Gives "unknown" both without a home and while the status has not been read or its last read
// failed.
QString AutoHomeView::vpnWord() const {
  return home_ && home_->status() ? autoStatusName(*home_->status()) : QStringLiteral("unknown");
}

NeonConnectButtonModel::Status AutoHomeView::buttonStatus() const {
  return NeonConnectButtonModel::statusOf(home_ ? home_->status() : std::nullopt);
}

QString AutoHomeView::signOutText() const {
  if (closing())
    return kalo::app::tr(QStringLiteral("Выходим…"), QStringLiteral("Signing out…"), QStringLiteral("正在退出…"));
  return kalo::app::tr(QStringLiteral("Выйти"), QStringLiteral("Sign out"), QStringLiteral("退出"));
}

QString AutoHomeView::cancelText() const {
  return kalo::app::tr(QStringLiteral("Отменить подключение"), QStringLiteral("Cancel connection"),
                       QStringLiteral("取消连接"));
}

QString AutoHomeView::tryAgainText() const {
  return kalo::app::tr(QStringLiteral("Повторить"), QStringLiteral("Try again"), QStringLiteral("重试"));
}

QString AutoHomeView::howToFixText() const {
  return kalo::app::tr(QStringLiteral("Что делать"), QStringLiteral("How to fix it"), QStringLiteral("解决方法"));
}

QString AutoHomeView::supportContactText() const {
  return kalo::app::tr(QStringLiteral("Контакт поддержки"), QStringLiteral("Support contact"),
                       QStringLiteral("客服联系邮箱"));
}

QString AutoHomeView::copyErrorCodeText() const {
  return kalo::app::tr(QStringLiteral("Копировать код ошибки"), QStringLiteral("Copy error code"),
                       QStringLiteral("复制错误代码"));
}

QString AutoHomeView::closeText() const {
  return kalo::app::tr(QStringLiteral("Закрыть"), QStringLiteral("Close"), QStringLiteral("关闭"));
}

QString AutoHomeView::advancedText() const {
  return kalo::app::tr(QStringLiteral("Расширенный"), QStringLiteral("Advanced"), QStringLiteral("高级"));
}

QString AutoHomeView::autoText() const {
  return kalo::app::tr(QStringLiteral("Авто"), QStringLiteral("Auto"), QStringLiteral("自动"));
}

// The length is passed along, so the constant needs no terminating zero.
QString AutoHomeView::supportEmail() const {
  return QString::fromLatin1(hosts::kSupportEmail.data(), qsizetype(hosts::kSupportEmail.size()));
}

// The home is tested twice: now, and again when the detached task starts, as it may be destroyed
// in between. The second case still has to return a task, hence the empty coroutine. Operations
// passed in are plain lambdas that return the home's own task, so their captures need to last only
// until that call.
void AutoHomeView::run(const char* what, std::function<QCoro::Task<>(AutoHomeState&)> operation) {
  QPointer<AutoHomeState> home(home_);
  if (!home) return;
  runDetached(what, [home, operation = std::move(operation)]() -> QCoro::Task<> {
    if (!home) return []() -> QCoro::Task<> { co_return; }();
    return operation(*home);
  });
}

void AutoHomeView::toggle(bool cancelConnection) {
  run("The connect button", [cancelConnection](AutoHomeState& home) { return home.toggle(cancelConnection); });
}

// Passes false, so a press while connecting does not ask to cancel; that is left to cancel().
void AutoHomeView::press() {
  if (buttonEnabled()) toggle(false);
}

// The simple layout's one button does both jobs: the look decides whether this press cancels a
// connection under way.
void AutoHomeView::pressSimple() {
  if (simpleButtonEnabled()) toggle(look_.simplePressCancels);
}

void AutoHomeView::cancel() {
  if (showCancel() && !closing()) toggle(true);
}

// The same request as a press, but allowed by the failure line's look instead of the button's.
void AutoHomeView::retry() {
  if (showRetry() && !closing()) toggle(false);
}

void AutoHomeView::openHelp() {
  if (showHelp() && !closing()) run("The help dialog", [](AutoHomeState& home) { return home.showHelp(); });
}

void AutoHomeView::copyCode() {
  // The look can ask for the copy button, but the code itself comes from the failure, so both
  // optionals are tested before they are read.
  if (!home_ || !showCopy() || closing() || !home_->failure() || !home_->failure()->code) return;
  // Copied out first, so the operation still has the code if the failure is cleared before it
  // runs.
  const QString code = *home_->failure()->code;
  run("The copy of an error code", [code](AutoHomeState& home) { return home.copyFailureCode(code); });
}

void AutoHomeView::flipMode() {
  if (home_ && !closing()) home_->setAdvanced(!home_->advanced());
}

// While a sign-out is closing the home, a second press starts nothing.
void AutoHomeView::signOut() {
  if (!closing()) run("The sign-out", [](AutoHomeState& home) { return home.signOut(); });
}

void AutoHomeView::renew() {
  if (!closing()) run("The renewal", [](AutoHomeState& home) { return home.renewSubscription(); });
}

// Also the account sheet's hook for the layout switch. Unlike the buttons above, it isn't held
// back while closing.
void AutoHomeView::switchGrannyMode(bool on) {
  if (home_) home_->setGrannyMode(on);
}

}  // namespace kalo::app
