// Commands that reach the home from elsewhere: the tray, the host, the
// account sheet, notices and the view's controls.
#include "app/core/async/shared_task.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/support_chat.h"
#include "app/features/update/app_update.h"
#include "common/service_hosts.h"

#include <QClipboard>
#include <QGuiApplication>

#include <stdexcept>

namespace kalo::app {

namespace {

// How long sign-out waits for the VPN to stop before it goes on regardless.
constexpr std::chrono::milliseconds kSignOutStopLimit{3'000};
constexpr std::chrono::milliseconds kQuitStopLimit{5'000};

QString linkFailedText() {
  return tr(QStringLiteral("Не удалось открыть ссылку: "), QStringLiteral("Couldn't open the link: "),
            QStringLiteral("无法打开链接："));
}

QString codeCopiedText() {
  return tr(QStringLiteral("Код ошибки скопирован"), QStringLiteral("Error code copied"),
            QStringLiteral("已复制错误代码"));
}

// The length is passed along because a string_view need not end in a null character.
QString hostText(std::string_view host) { return QString::fromLatin1(host.data(), qsizetype(host.size())); }

}  // namespace

QCoro::Task<> writeSystemClipboard(QString text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) throw std::runtime_error("no clipboard");
  clipboard->setText(text, QClipboard::Clipboard);
  // setText reports no failure, so the text is read back and a mismatch becomes an exception,
  // which copyFailureCode turns into no "copied" snack.
  if (clipboard->text(QClipboard::Clipboard) != text) throw std::runtime_error("the clipboard did not take the text");
  co_return;
}

// The mode changes on screen first and is then stored under the account's own key. Without a
// session or a store it still applies, but is not remembered.
void AutoHomeState::setAdvanced(bool on) {
  if (!mounted()) return;
  advanced_ = on;
  emit changed();
  if (std::optional<AuthAuthenticated> auth = session()) {
    if (std::shared_ptr<Preferences> store = openPreferences_()) store->set(advancedKey(auth->account().id), on);
  }
  if (on) run("The container poll", [this] { return pollContainer(true); });
}

// The argument is the status the menu entry was built for, not a status to reach: disconnected
// means "Connect", connecting means "Cancel connection" and connected means "Disconnect".
QCoro::Task<> AutoHomeState::desktopCommand(AutoStatus status) {
  // Only a cancel goes through a running operation.
  if (!signedIn() || closing_ || (busy_ && status != AutoStatus::connecting)) co_return;
  QPointer<AutoHomeState> self(this);
  if (status != AutoStatus::connecting) {
    // The menu may have been built for a status that has passed: the
    // controller's own decides. A read that fails or hangs counts as one
    // that differs.
    AutoVpn& vpn = providers_.read(autoVpnProvider);
    std::optional<AutoStatus> actual;
    try {
      QCoro::Task<std::optional<AutoStatus>> reading = withTimeout(vpn.status(), kStatusLimit, CancelToken(), clock_);
      actual = co_await std::move(reading);
    } catch (const std::exception&) {
      actual.reset();
    }
    if (!self) co_return;
    // An empty reading compares unequal to any status, so a failed or timed-out read ends here
    // too. The flags are tested again because another operation may have begun during the wait.
    if (!mounted() || closing_ || busy_ || actual != status) {
      QCoro::Task<> rereading = readStatus();  // the tray then shows the real status
      co_await std::move(rereading);
      co_return;
    }
  }
  // The home's own status must agree as well. If the controller says disconnected but status_
  // still says connected, the command is dropped rather than toggled from the wrong side.
  if (status != status_) co_return;
  // "Connect" always connects in Auto mode, "Cancel connection" cancels,
  // "Disconnect" disconnects.
  QCoro::Task<> toggling = toggle(status == AutoStatus::connecting, status == AutoStatus::disconnected);
  co_await std::move(toggling);
}

QCoro::Task<> AutoHomeState::quitDesktop() {
  if (!mounted()) co_return;
  closing_ = true;  // no repaint: the window goes
  // Operations still waiting hold the earlier number and will not apply their results while the
  // stop is under way.
  ++generation_;
  AutoVpn& vpn = providers_.read(autoVpnProvider);
  // A stop that fails goes back to the tray, which closes the window all
  // the same; one that takes longer is left to end by itself.
  QCoro::Task<std::optional<std::monostate>> stopping = withTimeout(vpn.stop(), kQuitStopLimit, CancelToken(), clock_);
  co_await std::move(stopping);
}

// The status is read first, then the containers, then access, one after another. Each wait may see
// the home destroyed, unmounted or closing, so going is asked before the next step.
QCoro::Task<> AutoHomeState::desktopWake() {
  if (!mounted() || closing_) co_return;
  QPointer<AutoHomeState> self(this);
  const auto going = [&] { return !self || !self->mounted() || self->closing_; };
  pollAfter_ = 0;
  QCoro::Task<> reading = readStatus();
  co_await std::move(reading);
  if (going()) co_return;
  QCoro::Task<> polling = pollContainer(true);
  co_await std::move(polling);
  if (going()) co_return;
  QCoro::Task<> rechecking = refreshAccess();
  co_await std::move(rechecking);
}

void AutoHomeState::routeChanged() {
  if (!mounted()) return;
  // The tray has dropped the cached network lookups: the poll reads the
  // new network.
  pollAfter_ = 0;
  run("The container poll", [this] { return pollContainer(true); });
}

// Switching on also turns Advanced off, in memory and in the store. Switching off does not bring
// Advanced back.
void AutoHomeState::setGrannyMode(bool on) {
  if (!mounted()) return;
  const std::optional<AuthAuthenticated> auth = session();
  grannyChosen_ = true;  // the stored choice read at start no longer applies
  grannyMode_ = on;
  if (on) advanced_ = false;
  emit changed();
  std::shared_ptr<Preferences> store = openPreferences_();
  if (!store) return;
  store->set(kGrannyModeKey, on);
  // The Advanced choice is stored per account, so without a session there is no key to write it
  // under.
  if (on && auth) store->set(advancedKey(auth->account().id), false);
}

// A tap may arrive with no session or for a home no longer mounted; it is then ignored instead of
// being kept for later.
QCoro::Task<> AutoHomeState::onNoticeTap(std::optional<NoticeTap> tap) {
  if (!tap || !mounted()) co_return;
  const QString action = tap->action.value_or(QString());
  if (action == QLatin1String("support")) {
    const std::optional<AuthAuthenticated> auth = signedIn() ? session() : std::nullopt;
    if (!auth) co_return;
    QCoro::Task<> opening = SupportChat::open(screen_, auth->account().id);
    co_await std::move(opening);
  } else if (action == QLatin1String("renew")) {
    QCoro::Task<> renewing = renewSubscription();
    co_await std::move(renewing);
  } else if (action == QLatin1String("update")) {
    QPointer<AutoHomeState> self(this);
    std::optional<AppUpdate> update;
    try {
      QCoro::Task<std::optional<AppUpdate>> reading = providers_.read(appUpdateProvider).future();
      update = co_await std::move(reading);
    } catch (const std::exception&) {
      update.reset();  // no answer counts as no update
    }
    if (!self || !mounted()) co_return;
    // A failed lookup, no update and an update without an address all lead to the release file's
    // address, so the tap still opens something.
    QUrl address = update && !update->url.isEmpty() ? update->url : releaseFileAddress();
    QCoro::Task<> opening = openLink(std::move(address));
    co_await std::move(opening);
  } else if (action == QLatin1String("url")) {
    // The address comes with the notice, so it is parsed strictly and limited to https: a
    // malformed one, or one with the http scheme, opens nothing.
    const QUrl address(tap->url.value_or(QString()), QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https")) co_return;
    QCoro::Task<> opening = openLink(address);
    co_await std::move(opening);
  }
  // Any other action, such as "open", needs nothing of the home.
}

// Timers and running work are cut off before the first wait, so none of them can act on a session
// that is ending. Both flags stay set, as nothing here clears them.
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
  // Taken before the waits, and used again only after self is found alive.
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

// Accounts that sign in by email renew in the web panel, on the Russian host for Russian and on
// the other host for the remaining languages; other accounts are sent to the bot.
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
  // The bot opener may outlast the home, so it gets a test to ask instead of a bare pointer.
  QCoro::Task<> opening = openKaloBot([self] { return self && self->mounted(); }, QStringLiteral("app_tariffs"));
  co_await std::move(opening);
}

QCoro::Task<> AutoHomeState::openLink(QUrl address) {
  QPointer<AutoHomeState> self(this);
  bool opened = false;
  try {
    QCoro::Task<bool> opening = openLinkOutside(address);
    // A false result and an ordinary exception are treated alike and end in the same snack, which
    // includes the address so that the user can open it by hand.
    opened = co_await std::move(opening);
  } catch (const std::logic_error&) {
    // This handler must stand first: logic_error derives from std::exception, and the next one
    // would otherwise pass a programming error off as a link that did not open.
    throw;
  } catch (const std::exception&) {
    opened = false;
  }
  if (opened || !self || !mounted()) co_return;
  emit snack(linkFailedText() + address.toString());
}

// The snack waits for the write to succeed, and is skipped if the home has gone by then.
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

// Does nothing unless the failure on show carries help, so a press that arrives after the failure
// was cleared is harmless.
QCoro::Task<> AutoHomeState::showHelp() {
  if (!mounted() || !failure_ || !failure_->help) co_return;
  QCoro::Task<> showing = showMacTunnelHelp(screen(), providers_.read(autoVpnProvider), *failure_->help);
  co_await std::move(showing);
}

QCoro::Task<> AutoHomeState::deleteAccount() {
  if (!signedIn()) co_return;
  QCoro::Task<> deleting = providers_.read(authNotifierProvider).deleteAccount();
  co_await std::move(deleting);
}

// Told from the fallback kept with the term, not from comparing its expiry with the clock.
bool AutoHomeState::termInactive() const { return term_.fallback() == inactiveTerm; }

}  // namespace kalo::app
