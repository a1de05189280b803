/*
 * Keeps the state of the account sheet and supplies its texts in Russian, English and Chinese.
 * Each opening gets a number, and the coroutines that read the build information and delete the
 * account remember theirs: after waiting, they apply their outcome only if that opening is still
 * the current one. A deletion passes through askToDelete, answer and deleteConfirmed, and ends in
 * closeWanted or an error text. The sheet does not close itself; it emits closeWanted and relies
 * on close being called.
 */
#include "app/features/account/account_sheet.h"

#include "app/core/app_info.h"
#include "app/core/async/detached.h"
#include "app/core/brand/brand.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/telegram/open_bot.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

#include <exception>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcAccountSheet, "kalo.account.sheet")

QCoro::Task<std::optional<BuildInfo>> appBuildInfo() { co_return BuildInfo{AppInfo::version(), AppInfo::build()}; }

// One source serves all sheets. As a local static it is made on first use, so it does not depend
// on the order in which globals are initialised.
AccountSheetState::BuildInfoSource& buildInfoSource() {
  static AccountSheetState::BuildInfoSource source = appBuildInfo;
  return source;
}

}  // namespace

AccountSheetState::AccountSheetState(ProviderContainer& providers, AccountSheetActions actions, QObject* parent)
    : TextsModel(providers, parent), actions_(std::move(actions)) {
  // The texts that follow the state follow the language too.
  connect(this, &TextsModel::textsChanged, this, &AccountSheetState::changed);
}

AccountSheetState::BuildInfoSource AccountSheetState::setBuildInfoSource(BuildInfoSource source) {
  return std::exchange(buildInfoSource(), std::move(source));
}

void AccountSheetState::open() {
  // If opening 1 is closed while its read is waiting and the sheet opens again as 2, the late
  // result still carries 1, current(1) is false and the result is dropped.
  const int opening = ++opening_;
  mounted_ = true;
  confirming_ = false;
  // A deletion begun in an earlier opening may still be running; its outcome no longer reaches
  // these fields.
  deleting_ = false;
  failed_ = false;
  buildInfo_.reset();
  emit changed();
  runDetached("Reading the build information", [self = QPointer<AccountSheetState>(this), opening]() -> QCoro::Task<> {
    if (self) co_await self->readBuildInfo(opening);
  });
}

void AccountSheetState::close() {
  if (!mounted_) return;
  // This makes current() false for any number, so a read or deletion under way stops at its check
  // without opening_ having to change.
  mounted_ = false;
  // An answer that arrives after the sheet has closed finds no open question and does nothing.
  confirming_ = false;
  emit changed();
}

QCoro::Task<> AccountSheetState::readBuildInfo(int opening) {
  // The sheet may be destroyed during the wait, so no member may be touched afterwards until this
  // pointer has been checked.
  const QPointer<AccountSheetState> self(this);
  std::optional<BuildInfo> info;
  try {
    QCoro::Task<std::optional<BuildInfo>> reading = buildInfoSource()();
    info = co_await std::move(reading);
  } catch (const std::exception& e) {
    // A failed read leaves info empty, and the version line then stays empty as well.
    qCInfo(lcAccountSheet) << "the build information could not be read:" << e.what();
  }
  if (!self || !current(opening)) co_return;
  buildInfo_ = std::move(info);
  emit changed();
}

void AccountSheetState::setGrannyMode(bool on) {
  if (on == grannyMode_) return;
  grannyMode_ = on;
  emit changed();
}

void AccountSheetState::flipGrannyMode() {
  if (!mounted_ || deleting_) return;
  // Only asks for the opposite layout. grannyMode_ itself changes when setGrannyMode is called, so
  // the sheet shows the layout it has been told of.
  if (actions_.switchGrannyMode) actions_.switchGrannyMode(!grannyMode_);
  emit closeWanted();
}

void AccountSheetState::openPrivacyPolicy() const {
  runDetached("Opening the privacy policy", []() -> QCoro::Task<> {
    co_await openLinkOutside(QUrl(Brand::privacyPolicy()));  // a failure is not reported
  });
}

void AccountSheetState::askToDelete() {
  // The simplified layout offers no deletion, so the request is refused there too. The confirming_
  // test keeps a second tap from asking twice.
  if (!mounted_ || deleting_ || confirming_ || grannyMode_) return;
  confirming_ = true;
  emit confirmWanted();
}

void AccountSheetState::answer(bool confirmed) {
  if (!confirming_) return;
  // Cleared before anything else so that one question takes one answer: a dismissal reported after
  // "Delete" finds confirming_ false and is ignored.
  confirming_ = false;
  if (!confirmed || !mounted_) return;
  runDetached("Deleting the account", [self = QPointer<AccountSheetState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->deleteConfirmed();
  });
}

QCoro::Task<> AccountSheetState::deleteConfirmed() {
  // Tested again although answer has looked at mounted_, because this method is public and can be
  // called without the question.
  if (!mounted_ || deleting_) co_return;
  const QPointer<AccountSheetState> self(this);
  const int opening = opening_;
  // Set before the first wait, so a second call, the layout switch and a new question are all
  // turned away while the deletion runs.
  deleting_ = true;
  failed_ = false;
  emit changed();
  bool deleted = false;
  try {
    // Thrown inside the try so that a missing action ends like any other failed deletion, with a
    // log entry and the error text.
    if (!actions_.deleteAccount) throw std::logic_error("the sheet was given no deletion");
    QCoro::Task<> deleting = actions_.deleteAccount();
    co_await std::move(deleting);
    deleted = true;
  } catch (const std::exception& e) {
    qCWarning(lcAccountSheet) << "the account could not be deleted:" << e.what();
  } catch (...) {
    qCWarning(lcAccountSheet) << "the account could not be deleted";
  }
  // A sheet closed meanwhile, or opened anew, is left as it is.
  if (!self || !current(opening)) co_return;
  // deleting_ stays true on success: the row keeps its progress text and takes no further taps
  // until the sheet closes. The next open resets it.
  if (deleted) {
    emit closeWanted();
    co_return;
  }
  // Cleared together with setting failed_, so that one signal shows the error and the usual delete
  // row, and the user can try again.
  deleting_ = false;
  failed_ = true;
  emit changed();
}

std::optional<QString> AccountSheetState::error() const {
  // failed_ lasts until the next attempt or the next opening, so the message does not vanish on
  // its own.
  if (!failed_) return std::nullopt;
  // The texts go in the order Russian, English, Chinese, here and in the calls below; swapping two
  // would show the wrong language.
  return app::tr(QStringLiteral("Не удалось удалить аккаунт. Проверьте интернет и попробуйте ещё раз."),
                 QStringLiteral("Couldn't delete the account. Check your internet connection and try again."),
                 QStringLiteral("无法删除账户。请检查网络连接后重试。"));
}

QString AccountSheetState::versionLine() const {
  if (!buildInfo_) return {};
  return app::tr(QStringLiteral("Версия"), QStringLiteral("Version"), QStringLiteral("版本")) + QLatin1Char(' ') +
         buildInfo_->version + QStringLiteral(" (") + buildInfo_->build + QLatin1Char(')');
}

QString AccountSheetState::title() const {
  return app::tr(QStringLiteral("Аккаунт"), QStringLiteral("Account"), QStringLiteral("账户"));
}

QString AccountSheetState::switchText() const {
  // The row names the layout a tap leads to, not the present one: in the simplified layout it
  // offers all the buttons back.
  return grannyMode_
             ? app::tr(QStringLiteral("Вернуть все кнопки"), QStringLiteral("Restore all buttons"),
                       QStringLiteral("恢复全部按钮"))
             : app::tr(QStringLiteral("Бабушка мод"), QStringLiteral("Granny mode"), QStringLiteral("简易模式"));
}

QString AccountSheetState::privacyText() const {
  return app::tr(QStringLiteral("Политика конфиденциальности"), QStringLiteral("Privacy policy"),
                 QStringLiteral("隐私政策"));
}

QString AccountSheetState::deleteText() const {
  return deleting_
             ? app::tr(QStringLiteral("Удаляем…"), QStringLiteral("Deleting…"), QStringLiteral("正在删除…"))
             : app::tr(QStringLiteral("Удалить аккаунт"), QStringLiteral("Delete account"), QStringLiteral("删除账户"));
}

QString AccountSheetState::deleteSubtitle() const {
  return app::tr(QStringLiteral("Аккаунт приложения, его устройства и входы"),
                 QStringLiteral("Your app account, its devices and sign-ins"),
                 QStringLiteral("应用账户及其设备和登录记录"));
}

QString AccountSheetState::confirmTitle() const {
  return app::tr(QStringLiteral("Удалить аккаунт?"), QStringLiteral("Delete your account?"),
                 QStringLiteral("删除账户？"));
}

QString AccountSheetState::confirmWhat() const {
  return app::tr(
      QStringLiteral("Будут удалены ваш аккаунт в приложении, все его устройства с ключами подключения и входы — "
                     "приложение выйдет на всех устройствах."),
      QStringLiteral("This deletes your app account, all its devices with their connection keys, and its sign-ins — "
                     "the app signs out on every device."),
      QStringLiteral("将删除您在应用中的账户、其全部设备（含连接密钥）及登录记录——应用将在所有设备上退出登录。"));
}

// The bot's handle set off by one space on each side.
QString AccountSheetState::confirmWhatStays() const {
  // The handle brings its own spaces, so the pieces around it neither end nor begin with one;
  // adding one there would double the gap.
  const QString handle = QLatin1Char(' ') + kaloBotHandle() + QLatin1Char(' ');
  return app::tr(QStringLiteral("Подписка, оплаты и переписка в Telegram-боте") + handle +
                     QStringLiteral("останутся: войти снова можно в любой момент. Чтобы удалить и их, напишите в "
                                    "поддержку в боте."),
                 QStringLiteral("Your subscription, payments and chat history in the Telegram bot") + handle +
                     QStringLiteral("stay: you can sign in again at any time. To delete them too, write to support "
                                    "in the bot."),
                 QStringLiteral("您在 Telegram 机器人") + handle +
                     QStringLiteral("中的订阅、付款和聊天记录将保留，您可以随时重新登录。如需一并删除，请在机器人"
                                    "中联系客服。"));
}

QString AccountSheetState::cancelText() const {
  return app::tr(QStringLiteral("Отмена"), QStringLiteral("Cancel"), QStringLiteral("取消"));
}

QString AccountSheetState::confirmText() const {
  return app::tr(QStringLiteral("Удалить"), QStringLiteral("Delete"), QStringLiteral("删除"));
}

}  // namespace kalo::app
