// The access re-check: the Auto profile fetched again at its refresh
// interval (never later than its expiry), the term it carries, and the
// account's term when the profile carries none.
#include "app/features/account/account_api.h"
#include "app/features/android_auto/connection/auto_profile_api.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/tray/desktop_tray.h"

#include <algorithm>

namespace kalo::app {

namespace {

QString signInMessage() {
  return tr(QStringLiteral("Войдите в аккаунт."), QStringLiteral("Sign in to your account."),
            QStringLiteral("请登录您的账户。"));
}

}  // namespace

void AutoHomeState::schedule(const AutoProfile& profile) {
  std::chrono::milliseconds interval = profile.updateInterval().value_or(kDefaultRefresh);
  if (!profile.expiresAt()) {
    run("The account's term check", [this] { return checkMissingExpiry(); });
  } else {
    const std::int64_t expiresAtMs = *profile.expiresAt() * 1000;
    const std::int64_t remainingMs = expiresAtMs - clock_.nowMs();
    if (remainingMs <= 0) throw AutoAccessError(subscriptionInactiveMessage, true);
    expiryCheck_.reset();  // a check in flight drops its answer
    setTerm(expiresAtMs, unknownTerm);
    interval = std::min(interval, std::chrono::milliseconds(remainingMs));
  }
  after(interval);
}

void AutoHomeState::after(std::chrono::milliseconds delay) {
  accessTimer_.cancel();
  // With the window gone and no tray, nothing is planned until it is back.
  if (!foreground_ && !tray_.ready()) return;
  if (!mounted()) return;
  accessTimer_.startOnce(delay, [this] { run("The access re-check", [this] { return refreshAccess(); }); });
}

QCoro::Task<> AutoHomeState::resumeAccess() {
  if (mounted()) co_await refreshAccess();
}

QCoro::Task<> AutoHomeState::refreshAccess() {
  QPointer<AutoHomeState> self(this);
  const int generation = generation_;
  co_await readStatus();
  if (!self || !signedIn() || busy_ || generation_ != generation) co_return;

  if (connection_) {
    std::exception_ptr failed;
    try {
      QCoro::Task<> renewing = moveContainerConnection(*session(), Move{.renew = true});  // plans the next re-check
      co_await std::move(renewing);
    } catch (...) {
      failed = std::current_exception();  // the move is over; its failure display failed
    }
    if (self && mounted() && !accessTimer_.active()) after(kRecheckAfterFailure);
    if (failed) std::rethrow_exception(failed);
    co_return;
  }

  std::exception_ptr failure;
  try {
    AutoProfile profile = co_await access();
    if (!self || !signedIn() || busy_ || generation_ != generation) co_return;
    schedule(profile);
    if (status_ == AutoStatus::connected) {
      AutoProfile refreshed = profile.forRefresh(profile_ ? &*profile_ : nullptr);
      AutoVpn& vpn = providers_.read(autoVpnProvider);
      QCoro::Task<bool> starting = vpn.start(refreshed, true);
      const bool taken = co_await std::move(starting);
      if (!self) co_return;
      // A refresh the controller did not take leaves the running profile on show.
      if (taken && mounted() && generation_ == generation) {
        const std::int64_t now = clock_.nowMs() / 1000;
        if (profile_ && profile_->profile() != refreshed.profile() && !refreshed.sameRuntime(&*profile_, now, now)) {
          clearTraffic();
        }
        directory_ = profile.meta();
        profile_ = std::move(refreshed);
        leaseGeneration_.reset();
      }
    }
    if (mounted() && generation_ == generation && failure_ && !failure_->retry && !failure_->help) {
      failure_.reset();
      emit changed();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !self || !signedIn() || generation_ != generation) co_return;
  QCoro::Task<> showing = showFailure(failure, generation);
  co_await std::move(showing);
}

QCoro::Task<AutoProfile> AutoHomeState::access() {
  if (!accessFetch_.running() && !signedIn()) throw AutoAccessError(signInMessage, false);
  AutoProfileApi* api = &providers_.read(autoProfileApiProvider);
  std::optional<AuthAuthenticated> auth = session();
  // Every caller while it runs shares the one fetch; nothing of the home is
  // touched once it is under way.
  const std::function<QCoro::Task<AutoProfile>()> fetch = [api, auth]() -> QCoro::Task<AutoProfile> {
    if (!auth) throw AutoAccessError(signInMessage, false);
    return api->get(*auth);
  };
  QCoro::Task<AutoProfile> fetching = accessFetch_.run(fetch);
  co_return co_await std::move(fetching);
}

QCoro::Task<> AutoHomeState::checkMissingExpiry() {
  if (!signedIn() || expiryCheck_) co_return;
  auto token = std::make_shared<int>(0);
  expiryCheck_ = token;
  if (!term_.expiresAtMs() || *term_.expiresAtMs() <= clock_.nowMs()) setTerm(std::nullopt, checkingTerm);

  QPointer<AutoHomeState> self(this);
  const AuthAuthenticated auth = *session();
  AccountApi& api = providers_.read(accountApiProvider);
  std::optional<AccountDetails> details;
  try {
    QCoro::Task<AccountDetails> reading = api.get(auth.accessToken());
    details = co_await std::move(reading);
  } catch (...) {
    details.reset();
  }
  if (!self) co_return;
  if (signedIn() && expiryCheck_ == token) {
    if (!details) {
      setTerm(term_.expiresAtMs(), unknownTerm);  // a known expiry keeps counting down
    } else if (details->subscription && details->subscription->status == QLatin1String("active")) {
      const std::optional<QDateTime>& expiry = details->subscription->expiresAt;
      setTerm(expiry ? std::optional<std::int64_t>(expiry->toMSecsSinceEpoch()) : std::nullopt, unlimitedTerm);
    } else {
      setTerm(std::nullopt, unknownTerm);
    }
  }
  if (expiryCheck_ == token) expiryCheck_.reset();
}

void AutoHomeState::setTerm(std::optional<std::int64_t> expiresAtMs, TermFallback fallback) {
  term_.set(expiresAtMs, fallback);
}

}  // namespace kalo::app
