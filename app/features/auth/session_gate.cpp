/*
 * Chooses the one screen to show from the privacy choice and the session state, and swaps the home
 * and the sign-in state that belong to it. Both listeners end in update(), which works out the
 * screen afresh, exchanges the objects, emits screenChanged and only then lets go of the old ones.
 * A session that ends also starts endSession(), whose count in signOuts_ holds the sign-in back
 * until the connection's stop has finished or failed.
 */
#include "app/features/auth/session_gate.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/features/account/privacy_notice.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/notifications/notification_center.h"

#include <QTimer>

namespace kalo::app {

SessionGate::SessionGate(ProviderContainer& providers, SignInFactory makeSignIn, QObject* parent)
    : TextsModel(providers, parent),
      providers_(providers),
      makeSignIn_(std::move(makeSignIn)),
      languageFlags_(std::make_unique<LanguageFlagsModel>(providers)),
      privacyNotice_(std::make_unique<PrivacyNoticeModel>(providers)) {
  if (!makeSignIn_) makeSignIn_ = [&providers] { return std::make_unique<TelegramLoginState>(providers); };
  providers_.listen(authNotifierProvider, this, [this] {
    if (std::holds_alternative<AuthUnauthenticated>(providers_.read(authNotifierProvider).state())) {
      // Counted before update() below, so that the sign-in doesn't flash up first. Overlapping
      // sign-outs each hold it back: from 2 to 1 the screen stays SigningOut, and only 0 gives
      // Login.
      ++signOuts_;  // the waiting frame until the connection has stopped
      runDetached("The sign-out", [this] { return endSession(); });
    }
    update();
  });
  providers_.listen(privacyNoticeProvider, this, [this] { update(); });
  update();
}

SessionGate::~SessionGate() = default;

AutoHomeState* SessionGate::homeFor(std::int64_t accountId) {
  AutoHomeState* home = &providers_.read(autoHomeProvider, accountId);
  if (home->mounted()) return home;
  // Signed out and in again before the old home was let go of.
  providers_.invalidate(autoHomeProvider, accountId);
  return &providers_.read(autoHomeProvider, accountId);
}

void SessionGate::retire(AutoHomeState* home) {
  home->dispose();
  // The id is copied because the home may be destroyed by the next turn. A null or mounted home
  // leaves the provider alone, so a replacement made under the same id survives.
  QTimer::singleShot(0, this, [this, gone = QPointer<AutoHomeState>(home), id = home->accountId()] {
    if (gone && !gone->mounted()) providers_.invalidate(autoHomeProvider, id);
  });
}

QCoro::Task<> SessionGate::endSession() {
  // The container outlives the gate, so the detach follows the stop even
  // when the gate has gone meanwhile.
  QPointer<SessionGate> self(this);
  // Taken before the first wait: afterwards the gate's members may be read only once self has been
  // checked.
  ProviderContainer& providers = providers_;
  // Both handlers fall through, since a stop that threw past here would leave signOuts_ above zero
  // and the screen at SigningOut.
  try {
    co_await providers.read(autoVpnProvider).stop();
  } catch (const std::exception& e) {
    // A stop that fails changes nothing here: the notifications go all the same.
    qWarning("The connection's stop on sign-out failed: %s", e.what());
  } catch (...) {
    qWarning("The connection's stop on sign-out failed");
  }
  NotificationCenter& notifications = providers.read(notificationCenterProvider);
  runDetached("The notifications' detach", [&notifications] { return notifications.detach(); });
  if (!self) co_return;
  --signOuts_;
  update();
}

void SessionGate::update() {
  const PrivacyNoticeSeen& privacy = providers_.read(privacyNoticeProvider);
  const AuthState& auth = providers_.read(authNotifierProvider).state();
  Screen next;
  QPointer<AutoHomeState> previousHome;
  // Privacy comes before the session: without an accepted notice even a signed-in account gets no
  // home, and one already open is retired below.
  if (!privacy.accepted()) {
    next = privacy.loading() ? Screen::Frame : Screen::Privacy;
  } else if (const auto* signedIn = std::get_if<AuthAuthenticated>(&auth)) {
    next = Screen::Home;
    const std::int64_t id = signedIn->account().id;
    // A repeated notification for the same account keeps its home; a home destroyed elsewhere
    // reads as null and is fetched again.
    if (!home_ || home_->accountId() != id) {
      previousHome = std::exchange(home_, nullptr);  // another account: nothing of the old home stays
      home_ = homeFor(id);
    }
  } else if (std::holds_alternative<SavedSessionUnavailable>(auth)) {
    next = Screen::SavedSession;
  } else if (std::holds_alternative<AuthInitial>(auth)) {
    next = Screen::Restoring;
  } else {
    next = signOuts_ > 0 ? Screen::SigningOut : Screen::Login;
  }
  if (next != Screen::Home && home_) previousHome = std::exchange(home_, nullptr);
  // A fresh sign-in state each time the sign-in shows.
  std::unique_ptr<TelegramLoginState> previousSignIn;
  if (next != Screen::Login && signIn_) previousSignIn = std::move(signIn_);
  if (next == Screen::Login && !signIn_) signIn_ = makeSignIn_();
  // Going from account 7 to account 8 leaves the screen at Home, so the replaced home has to count
  // as a change too.
  const bool changed = next != screen_ || previousHome || previousSignIn;
  screen_ = next;
  if (changed) emit screenChanged();
  // The old home and sign-in go after the views have let go of them.
  if (previousHome) retire(previousHome);
  // Released to the event loop, because views may still be handling the signal when this returns.
  if (previousSignIn) previousSignIn.release()->deleteLater();
}

QString SessionGate::savedSessionMessage() const {
  return kalo::app::tr(QStringLiteral("Не удалось открыть сохранённую сессию."),
                       QStringLiteral("Couldn't open the saved session."), QStringLiteral("无法打开已保存的会话。"));
}

QString SessionGate::tryAgainLabel() const {
  return kalo::app::tr(QStringLiteral("Повторить"), QStringLiteral("Try again"), QStringLiteral("重试"));
}

QString SessionGate::signInAgainLabel() const {
  return kalo::app::tr(QStringLiteral("Войти заново"), QStringLiteral("Sign in again"), QStringLiteral("重新登录"));
}

void SessionGate::retrySavedSession() {
  runDetached("retrying the saved session",
              [this] { return providers_.read(authNotifierProvider).retrySavedSession(); });
}

void SessionGate::signInAgain() {
  runDetached("signing in again", [this] { return providers_.read(authNotifierProvider).logout(); });
}

}  // namespace kalo::app
