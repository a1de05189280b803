/*
 * Combines the update check and the download into one visible state and carries out the button's
 * press. Changes in either provider lead to rebuild, which sets update_ and readyPath_; press then
 * chooses between install and download by whether a path is there. Both run as detached coroutines
 * that work on their own copies and look at life_ after waiting, because the object may be gone by
 * then. An install that lacks permission is parked in pendingInstall_ until the app returns to the
 * front, where the time of the last check also decides whether to ask again.
 */
#include "app/features/update/update_notice.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/time/app_clock.h"
#include "app/features/update/app_update.h"

#include <QLoggingCategory>
#include <QQmlEngine>

#include <exception>
#include <utility>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcNotice, "kalo.update.notice")

}  // namespace

UpdateNoticeState::UpdateNoticeState(ProviderContainer& providers, QObject* parent)
    : UpdateNoticeState(providers, Deps{}, parent) {}

UpdateNoticeState::UpdateNoticeState(ProviderContainer& providers, Deps deps, QObject* parent)
    : TextsModel(providers, parent), providers_(providers), deps_(std::move(deps)) {
  if (deps_.lifecycle == nullptr) deps_.lifecycle = &WindowLifecycle::instance();
  if (deps_.snacks == nullptr) deps_.snacks = &SnackHost::instance();
  if (deps_.clock == nullptr) deps_.clock = &AppClock::instance();
  // The constructor starts a check itself, so the wait for the next one counts from here.
  lastCheckMs_ = deps_.clock->nowMs();
  // The listeners are in place before the check starts, so its answer cannot slip past; the
  // rebuild at the end takes in whatever the providers already hold.
  providers_.listen(appUpdateProvider, this, [this] { rebuild(); });
  // The download follows the check, which its first read starts.
  providers_.listen(updateDownloadProvider, this, [this](const UpdateFetch&, const UpdateFetch&) { rebuild(); });
  connect(deps_.lifecycle, &WindowLifecycle::changed, this, [this](LifecycleState state) {
    runDetached("The update notice's return to the front", [this, state] { return lifecycleChanged(state); });
  });
  startCheck();
  rebuild();
}

// Expires the weak pointers that waiting coroutines took from life_, so one that resumes later
// returns before it touches a member. This works only while life_ stays the sole owner of its
// value.
UpdateNoticeState::~UpdateNoticeState() { life_.reset(); }

// Works out the new state in local copies and compares it with the shown one at the end, so the
// providers' own values stay untouched.
void UpdateNoticeState::rebuild() {
  std::optional<AppUpdate> update = providers_.read(appUpdateProvider).value();
  std::optional<QString> path;
  if (update) {
    const UpdateFetch& fetch = providers_.read(updateDownloadProvider).state();
    // The fetch may still speak of an earlier release. With 1.4.0 ready and 1.5.0 announced, the
    // notice shows 1.5.0 without a path, and a press opens the browser rather than installing the
    // old file.
    const bool same = fetch.version == update->version;
    if (same && fetch.phase == FetchPhase::downloading) {
      update.reset();  // hidden while its file comes
    } else if (same && fetch.phase == FetchPhase::ready && fetch.path) {
      path = fetch.path;
    }
  }
  // Progress within one download also arrives here; without this exit each such step would signal
  // a change that is none.
  if (update == update_ && path == readyPath_) return;
  update_ = std::move(update);
  readyPath_ = std::move(path);
  emit changed();
  // The label and the accessible name notify through this signal, and both depend on the state
  // just set.
  emit textsChanged();
}

// For 1.4.0 the key goes from "1.4.0\nbrowser" to "1.4.0\nready" when the file arrives, and it is
// empty while the notice is hidden.
QString UpdateNoticeState::entranceKey() const {
  return update_ ? update_->version + (ready() ? QStringLiteral("\nready") : QStringLiteral("\nbrowser")) : QString();
}

QString UpdateNoticeState::label() const {
  if (ready())
    return kalo::app::tr(QStringLiteral("Установить обновление"), QStringLiteral("Install update"),
                         QStringLiteral("安装更新"));
  // The namespace is spelled out because inside a QObject the plain name would find QObject::tr.
  return kalo::app::tr(QStringLiteral("Необходимо обновить приложение"), QStringLiteral("Please update the app"),
                       QStringLiteral("请更新应用"));
}

QString UpdateNoticeState::accessibleName() const {
  const QString v = version();
  if (ready()) {
    return kalo::app::tr(QStringLiteral("Установить обновление до версии ") + v,
                         QStringLiteral("Install the update to version ") + v,
                         QStringLiteral("安装 ") + v + QStringLiteral(" 版本更新"));
  }
  return kalo::app::tr(QStringLiteral("Необходимо обновить приложение до версии ") + v,
                       QStringLiteral("Please update the app to version ") + v,
                       QStringLiteral("请将应用更新到 ") + v + QStringLiteral(" 版本"));
}

QString UpdateNoticeState::downloadBaseText() { return updateDownloadBase().toString(); }

void UpdateNoticeState::startCheck() { providers_.read(appUpdateProvider).start(); }

void UpdateNoticeState::snack(const QString& text) { deps_.snacks->show(text); }

void UpdateNoticeState::press() {
  // A press can still arrive after a rebuild has hidden the notice.
  if (!update_) return;
  if (readyPath_) {
    // The update and the path are copied into the task, since a rebuild may replace both members
    // while the installer runs.
    runDetached("Installing the update",
                [this, update = *update_, path = *readyPath_] { return install(update, path); });
  } else {
    runDetached("Opening the update's address", [this, update = *update_] { return download(update); });
  }
}

// Takes the update by value: the coroutine outlives the call, and a reference could dangle once it
// waits.
QCoro::Task<> UpdateNoticeState::download(AppUpdate update) {
  const std::weak_ptr<int> life = life_;
  QCoro::Task<bool> opening = openLinkOutside(update.url);
  const bool opened = co_await std::move(opening);
  // The life check has to come first, as shown() already reads a member. A notice hidden in the
  // meantime gets no message.
  if (life.expired() || !shown()) co_return;
  const QString v = update.version;
  if (opened) {
    snack(kalo::app::tr(
        QStringLiteral("Скачивается версия ") + v + QStringLiteral(". Запустите файл — он обновит приложение."),
        QStringLiteral("Downloading version ") + v + QStringLiteral(". Run the file — it updates the app."),
        QStringLiteral("正在下载 ") + v + QStringLiteral(" 版本。运行该文件即可更新应用。")));
  } else {
    const QString base = downloadBaseText();
    snack(kalo::app::tr(QStringLiteral("Не удалось открыть ссылку. Скачайте новую версию на ") + base,
                        QStringLiteral("Couldn't open the link. Download the new version at ") + base,
                        QStringLiteral("无法打开链接。请在 ") + base + QStringLiteral(" 下载新版本")));
  }
}

QCoro::Task<> UpdateNoticeState::install(AppUpdate update, QString path) {
  if (installing_) co_return;  // a second press while the first runs
  const std::weak_ptr<int> life = life_;
  // Set before the first wait, so that a second call finds it and returns.
  installing_ = true;
  emit changed();
  InstallResult result = InstallResult::failed;
  std::exception_ptr failure;
  try {
    // Thrown into the handler below, so a missing record ends like an installer that throws:
    // logged, with no snack bar.
    if (!update.file) throw std::logic_error("an install without a file record");
    QCoro::Task<InstallResult> installing = providers_.read(updateInstallerProvider).install(path, *update.file);
    result = co_await std::move(installing);
  } catch (...) {
    // Kept for later instead of being handled here, so that the life check and the reset of
    // installing_ run after success and failure alike.
    failure = std::current_exception();
  }
  if (life.expired()) co_return;
  installing_ = false;
  emit changed();
  if (failure) {
    // The press ends here: the notice stays as it was.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      qCWarning(lcNotice) << "the installer could not be started:" << e.what();
    } catch (...) {
      qCWarning(lcNotice) << "the installer could not be started";
    }
    co_return;
  }
  // A hidden notice drops the result altogether; a needed permission is then not remembered
  // either.
  if (!shown()) co_return;
  const QString v = update.version;
  switch (result) {
    case InstallResult::started:
      snack(kalo::app::tr(
          QStringLiteral("Устанавливается версия ") + v + QStringLiteral(". Приложение перезапустится само."),
          QStringLiteral("Installing version ") + v + QStringLiteral(". The app restarts by itself."),
          QStringLiteral("正在安装 ") + v + QStringLiteral(" 版本，应用将自动重启。")));
      break;
    case InstallResult::needsPermission:
      // Kept until the next return to the front, with the very path and record that were pressed,
      // even if a newer update shows by then.
      pendingInstall_ = PendingInstall{path, update};
      snack(kalo::app::tr(
          QStringLiteral("Разрешите установку приложений из Kalo Brio и вернитесь — установка продолжится."),
          QStringLiteral("Allow Kalo Brio to install apps and come back — the installation continues."),
          QStringLiteral("请允许 Kalo Brio 安装应用，然后返回——安装将继续。")));
      break;
    // Neither the update nor the path is cleared, so the button stays and another press starts the
    // install again.
    case InstallResult::cancelled:
      snack(kalo::app::tr(QStringLiteral("Установка отменена. Нажмите «Установить обновление», когда будет удобно."),
                          QStringLiteral("Installation cancelled. Tap “Install update” when it suits you."),
                          QStringLiteral("安装已取消。方便时请点击“安装更新”。")));
      break;
    case InstallResult::failed: {
      const QString base = downloadBaseText();
      snack(kalo::app::tr(QStringLiteral("Не удалось установить обновление. Скачайте новую версию на ") + base,
                          QStringLiteral("Couldn't install the update. Download the new version at ") + base,
                          QStringLiteral("无法安装更新。请在 ") + base + QStringLiteral(" 下载新版本")));
      break;
    }
  }
}

// Without the permission, or when asking for it throws a standard exception, this ends silently.
// The pending install has already been taken by then, so the user has to press again.
QCoro::Task<> UpdateNoticeState::continueAfterPermission(QString path, AppUpdate update) {
  const std::weak_ptr<int> life = life_;
  bool may = false;
  try {
    QCoro::Task<bool> asking = providers_.read(updateInstallerProvider).canInstall();
    may = co_await std::move(asking);
  } catch (const std::exception& e) {
    qCWarning(lcNotice) << "whether an install may start is unknown:" << e.what();
  }
  if (life.expired() || !may) co_return;
  QCoro::Task<> installing = install(std::move(update), std::move(path));
  co_await std::move(installing);
}

QCoro::Task<> UpdateNoticeState::lifecycleChanged(LifecycleState state) {
  if (state != LifecycleState::resumed) co_return;
  if (pendingInstall_) {
    // Emptied before the work starts, so a second return to the front cannot run the same install
    // twice.
    PendingInstall pending = *std::exchange(pendingInstall_, std::nullopt);
    runDetached("An install after the permission",
                [this, pending] { return continueAfterPermission(pending.path, pending.update); });
  }
  const std::int64_t now = deps_.clock->nowMs();
  // Six hours are 21600000 ms: a return after 21599999 ms stops here, one after exactly 21600000
  // checks again.
  if (now - lastCheckMs_ < std::chrono::milliseconds(kRecheckInterval).count()) co_return;
  // Noted before the answer is known, so a check that fails is not repeated on each return to the
  // front either.
  lastCheckMs_ = now;
  // A new check; the download follows its answer.
  providers_.invalidate(appUpdateProvider);
  startCheck();
  // Shows what the provider holds right after the reset; the answer itself comes later through the
  // listener.
  rebuild();
}

UpdateNoticeHost& UpdateNoticeHost::instance() {
  static UpdateNoticeHost* const host = new UpdateNoticeHost(nullptr);  // lives as long as the process
  return *host;
}

UpdateNoticeHost* UpdateNoticeHost::create(QQmlEngine*, QJSEngine*) {
  // An engine takes ownership of what a singleton's create function returns unless told otherwise,
  // and would delete the shared host when it goes.
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

// Clear the notice with null before its state is destroyed. The QPointer turns null by itself
// without a signal, and a later call with null would find no difference and stay silent.
void UpdateNoticeHost::setNotice(UpdateNoticeState* notice) {
  if (notice_ == notice) return;
  notice_ = notice;
  emit noticeChanged();
}

}  // namespace kalo::app
