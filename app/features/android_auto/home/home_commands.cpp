// Commands that reach the home from elsewhere: the tray, the host, the
// account sheet, notices and the view's controls. Those of the tray, the
// host, the account sheet and notices are least forms until the home's
// commands land here: each does nothing yet.
#include "app/core/async/shared_task.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "common/service_hosts.h"

#include <QClipboard>
#include <QGuiApplication>

#include <stdexcept>

namespace kalo::app {

namespace {

constexpr std::chrono::milliseconds kSignOutStopLimit{3'000};

QString linkFailedText() {
  return tr(QStringLiteral("Не удалось открыть ссылку: "), QStringLiteral("Couldn't open the link: "),
            QStringLiteral("无法打开链接："));
}

QString codeCopiedText() {
  return tr(QStringLiteral("Код ошибки скопирован"), QStringLiteral("Error code copied"),
            QStringLiteral("已复制错误代码"));
}

QString hostText(std::string_view host) { return QString::fromLatin1(host.data(), qsizetype(host.size())); }

}  // namespace

QCoro::Task<> writeSystemClipboard(QString text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) throw std::runtime_error("no clipboard");
  clipboard->setText(text, QClipboard::Clipboard);
  if (clipboard->text(QClipboard::Clipboard) != text) throw std::runtime_error("the clipboard did not take the text");
  co_return;
}

void AutoHomeState::setAdvanced(bool on) {
  if (!mounted()) return;
  advanced_ = on;
  emit changed();
  if (std::optional<AuthAuthenticated> auth = session()) {
    if (std::shared_ptr<Preferences> store = openPreferences_()) store->set(advancedKey(auth->account().id), on);
  }
  if (on) run("The container poll", [this] { return pollContainer(true); });
}

QCoro::Task<> AutoHomeState::desktopCommand(AutoStatus) { co_return; }

QCoro::Task<> AutoHomeState::quitDesktop() { co_return; }

QCoro::Task<> AutoHomeState::desktopWake() { co_return; }

void AutoHomeState::routeChanged() {}

void AutoHomeState::setGrannyMode(bool) {}

QCoro::Task<> AutoHomeState::onNoticeTap(std::optional<NoticeTap>) { co_return; }

QCoro::Task<> AutoHomeState::signOut() {
  if (closing_ || !signedIn()) co_return;
  ++generation_;
  clearTraffic();
  ticker_.cancel();
  pollTimer_.cancel();
  accessTimer_.cancel();
  closing_ = true;
  busy_ = true;
  emit changed();

  QPointer<AutoHomeState> self(this);
  ProviderContainer& providers = providers_;
  AutoVpn& vpn = providers.read(autoVpnProvider);
  try {
    QCoro::Task<> stopping = vpn.stop();
    QCoro::Task<std::optional<std::monostate>> limited =
        withTimeout(std::move(stopping), kSignOutStopLimit, CancelToken(), clock_);
    co_await std::move(limited);
  } catch (const std::exception&) {
    // Sign-out goes on whatever the stop did.
  }
  if (!self) co_return;
  QCoro::Task<> signingOut = providers.read(authNotifierProvider).signOutThisDevice();
  co_await std::move(signingOut);
}

QCoro::Task<> AutoHomeState::renewSubscription() {
  const std::optional<AuthAuthenticated> auth = signedIn() ? session() : std::nullopt;
  if (!auth) co_return;
  if (auth->loginMethod() == LoginMethod::email) {
    QUrl panel;
    panel.setScheme(QStringLiteral("https"));
    panel.setHost(hostText(currentLang() == AppLang::ru ? hosts::kWebPanelHostRu : hosts::kWebPanelHostEn));
    panel.setPath(QStringLiteral("/panel"));
    QCoro::Task<> opening = openLink(std::move(panel));
    co_await std::move(opening);
    co_return;
  }
  QPointer<AutoHomeState> self(this);
  QCoro::Task<> opening = openKaloBot([self] { return self && self->mounted(); }, QStringLiteral("app_tariffs"));
  co_await std::move(opening);
}

QCoro::Task<> AutoHomeState::openLink(QUrl address) {
  QPointer<AutoHomeState> self(this);
  bool opened = false;
  try {
    QCoro::Task<bool> opening = openLinkOutside(address);
    opened = co_await std::move(opening);
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    opened = false;
  }
  if (opened || !self || !mounted()) co_return;
  emit snack(linkFailedText() + address.toString());
}

QCoro::Task<> AutoHomeState::copyFailureCode(QString code) {
  QPointer<AutoHomeState> self(this);
  try {
    QCoro::Task<> writing = writeClipboard_(code);
    co_await std::move(writing);
  } catch (const std::exception&) {
    co_return;  // nothing was copied: no snack
  }
  if (!self || !mounted()) co_return;
  emit snack(codeCopiedText());
}

QCoro::Task<> AutoHomeState::showHelp() {
  if (!mounted() || !failure_ || !failure_->help) co_return;
  QCoro::Task<> showing = showMacTunnelHelp(this, providers_.read(autoVpnProvider), *failure_->help);
  co_await std::move(showing);
}

QCoro::Task<> AutoHomeState::deleteAccount() {
  if (!signedIn()) co_return;
  QCoro::Task<> deleting = providers_.read(authNotifierProvider).deleteAccount();
  co_await std::move(deleting);
}

bool AutoHomeState::termInactive() const { return term_.fallback() == inactiveTerm; }

}  // namespace kalo::app
