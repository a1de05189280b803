/*
 * Restores, creates, renews and ends the user's session, keeping three places in step: the state
 * in memory, the token pair in the secure store and the account fields in the preferences. `build`
 * starts the restore, and sign-in, refresh, sign-out and account deletion then move the state on.
 * Sign-outs raise `generation_`; sign-in and refresh note it before they wait and drop their
 * result if it has changed. Code that resumes after a wait checks a QPointer before it touches the
 * notifier again, as the notifier may be gone by then.
 */
#include "app/features/auth/notifier/auth_notifier.h"

#include "app/core/async/detached.h"
#include "app/core/auth/auth_api.h"
#include "app/core/auth/secure_token_store.h"
#include "app/core/device/device_info_collector.h"
#include "app/core/storage/preferences.h"
#include "app/features/account/account_api.h"

#include <QLoggingCategory>
#include <QPointer>

#include <chrono>
#include <limits>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcSession, "kalo.session")

using namespace std::chrono_literals;

constexpr auto kSecondReadDelay = 300ms;

// The pointer leads into the state itself and holds only until the state is next replaced. Callers
// copy what they need before a wait, or ask again after it.
const AuthAuthenticated* signedIn(const AuthState& state) { return std::get_if<AuthAuthenticated>(&state); }

// A missing value and one of the wrong type both give the fallback, so a damaged entry cannot stop
// the restore.
template <class T>
T valueOr(const Preferences& preferences, const char* key, T fallback) {
  std::optional<Preferences::Value> value = preferences.get(key);
  if (!value) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return value->is_boolean() ? value->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Unsigned numbers are checked apart, because one above the signed maximum would turn negative
    // when converted: 9223372036854775808 gives the fallback, 9223372036854775807 is kept.
    if (value->is_number_unsigned()) {
      return value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                 ? std::int64_t(value->get<std::uint64_t>())
                 : fallback;
    }
    return value->is_number_integer() ? value->get<std::int64_t>() : fallback;
  } else {
    return value->is_string() ? QString::fromStdString(value->get<std::string>()) : fallback;
  }
}

}  // namespace

AuthNotifier::AuthNotifier(ProviderContainer& providers, AppClock& clock, OpenPreferences openPreferences)
    : AuthSession(AuthInitial{}), providers_(providers), clock_(clock), openPreferences_(std::move(openPreferences)) {}

AuthNotifier::OpenPreferences AuthNotifier::defaultPreferences() {
  return [] { return Preferences::openDefault(); };
}

std::shared_ptr<Preferences> AuthNotifier::preferences() const { return Preferences::openOrThrow(openPreferences_); }

// Returns before the restore has ended; its outcome arrives as a change of state.
void AuthNotifier::build() {
  runDetached("restoring the saved session", [this] { return bootstrap(); });
}

// Tells "no session" from "could not find out": an empty store gives `AuthUnauthenticated`, while
// one that cannot be read gives `SavedSessionUnavailable`, from which `retrySavedSession` may try
// again.
QCoro::Task<> AuthNotifier::bootstrap() {
  QPointer<AuthNotifier> alive(this);
  try {
    std::shared_ptr<Preferences> prefs = preferences();
    // Checked before the tokens, so a pair that could not be cleared at sign-out is not restored.
    if (valueOr(*prefs, kExplicitlySignedOutKey, false)) {
      setState(AuthUnauthenticated{});
      co_return;
    }
    SecureTokenStore& tokens = providers_.read(secureTokenStoreProvider);
    std::optional<StoredTokens> pair;
    bool read = false;
    // Only a read that throws is tried a second time, after 300 ms. A read that finds no pair
    // counts as an answer and ends the loop.
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
      if (attempt == 1) {
        co_await clock_.sleep(kSecondReadDelay);
        if (!alive) co_return;
      }
      try {
        pair = co_await tokens.read();
        read = true;
      } catch (const std::exception& e) {
        qCInfo(lcSession) << "the saved session could not be read:" << e.what();
      }
      if (!alive) co_return;
    }
    if (!read) {
      setState(SavedSessionUnavailable{});
      co_return;
    }
    if (!pair) {
      setState(AuthUnauthenticated{});
      co_return;
    }
    // The token pair alone decides whether there is a session; account fields that are missing
    // fall back to 0, empty or false.
    const Account account{valueOr<std::int64_t>(*prefs, kAccountIdKey, 0), valueOr(*prefs, kAccountEmailKey, QString()),
                          valueOr(*prefs, kAccountEmailVerifiedKey, false),
                          valueOr(*prefs, kAccountHasTelegramKey, false)};
    // Anything other than "email", a missing value included, counts as Telegram.
    const LoginMethod method =
        prefs->getString(kLoginMethodKey) == "email" ? LoginMethod::email : LoginMethod::telegram;
    setState(AuthAuthenticated(method, account, pair->accessToken, pair->refreshToken));
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "restoring the session failed:" << e.what();
    if (alive && !signedIn(state())) setState(SavedSessionUnavailable{});
  }
}

// Stores the pair before announcing it, so listeners see a signed-in state only once it has been
// saved. If the service refuses the code or storing fails, the exception reaches the caller and
// the state stays as it was.
QCoro::Task<> AuthNotifier::verifyLoginCode(LoginMethod method, QString challengeId, QString code) {
  QPointer<AuthNotifier> alive(this);
  const int generation = generation_;
  const DeviceInfoPayload device = providers_.read(deviceInfoCollectorProvider).collect();
  VerifyResult result = co_await providers_.read(authApiProvider).verifyLoginCode(method, challengeId, code, device);
  // The answer counts only if the state is still signed out and no sign-out ran during the call.
  if (!alive || generation != generation_ || !std::holds_alternative<AuthUnauthenticated>(state())) co_return;
  co_await persist(result.accessToken, result.refreshToken, result.account, method, true, generation);
  if (!alive) co_return;
  // `persist` returns normally when it is overtaken, with the tokens already written, so the
  // clearing falls to its caller.
  if (generation != generation_) {
    // A sign-out came while the pair was stored: it must not outlive it.
    try {
      co_await providers_.read(secureTokenStoreProvider).clear();
    } catch (const std::exception& e) {
      qCWarning(lcSession) << "clearing a sign-in overtaken by a sign-out failed:" << e.what();
    }
    co_return;
  }
  setState(AuthAuthenticated(method, result.account, result.accessToken, result.refreshToken));
}

// Writes the tokens first, then the account fields. `loginMethod` is used only with `newLogin`; a
// refresh passes false and leaves the stored method alone. Without a `generation`, no check for a
// sign-out is made.
QCoro::Task<> AuthNotifier::persist(QString accessToken, QString refreshToken, Account account, LoginMethod loginMethod,
                                    bool newLogin, std::optional<int> generation) {
  QPointer<AuthNotifier> alive(this);
  co_await providers_.read(secureTokenStoreProvider).write(accessToken, refreshToken);
  if (!alive || (generation && *generation != generation_)) co_return;
  std::shared_ptr<Preferences> prefs = preferences();
  prefs->setOrThrow(kAccountEmailKey, account.email.toStdString());
  prefs->setOrThrow(kAccountIdKey, account.id);
  prefs->setOrThrow(kAccountEmailVerifiedKey, account.emailVerified);
  prefs->setOrThrow(kAccountHasTelegramKey, account.hasTelegram);
  if (newLogin) {
    prefs->setOrThrow(kLoginMethodKey, loginMethodName(loginMethod).toStdString());
    // Comes last, so if an earlier write throws, a signed-out mark stays and the next start does
    // not restore a half-stored login.
    prefs->removeOrThrow(kExplicitlySignedOutKey);
  }
}

// Lets one refresh run at a time: callers that arrive during it wait for its result, so the same
// refresh token is not sent twice in parallel. If it throws, the caller that started it gets the
// exception and those waiting get false.
QCoro::Task<bool> AuthNotifier::refreshAccess() {
  if (refreshing_) {
    // A copy of its own keeps the outcome alive after the starter has reset `refreshing_`.
    std::shared_ptr<SharedOutcome<bool>> running = refreshing_;
    co_await running->completion;
    co_return running->value.value_or(false);
  }
  QPointer<AuthNotifier> alive(this);
  auto outcome = std::make_shared<SharedOutcome<bool>>();
  refreshing_ = outcome;
  bool result = false;
  std::exception_ptr failure;
  try {
    result = co_await runRefresh();
  } catch (...) {
    failure = std::current_exception();
  }
  outcome->value = result;  // waiters get false when the refresh failed
  // Reset before the waiters are woken, so one that asks again at once starts a new refresh and
  // does not join the finished one. The value is set earlier still, as they read it on waking.
  if (alive && refreshing_ == outcome) refreshing_.reset();
  outcome->completion.finish();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// True means the new pair is in the state and no sign-out came between. Errors other than
// `AuthApiException` pass through to `refreshAccess`.
QCoro::Task<bool> AuthNotifier::runRefresh() {
  QPointer<AuthNotifier> alive(this);
  const AuthAuthenticated* before = signedIn(state());
  if (before == nullptr) co_return false;
  const int generation = generation_;
  // Copied, because the state may be replaced during the call; it also serves to recognise the
  // same session afterwards.
  const QString sent = before->refreshToken();

  std::optional<RefreshResult> fresh;
  bool rejected = false;
  try {
    fresh = co_await providers_.read(authApiProvider).refresh(sent);
  } catch (const AuthApiException& e) {
    // Status and code must both fit. A 401 with another code, or a 500 with any code, leaves the
    // session in place.
    rejected = e.statusCode() == 401 &&
               (e.code() == AuthErrorCode::refreshInvalid || e.code() == AuthErrorCode::accountInactive);
    qCInfo(lcSession) << "the token refresh was refused:" << e.what();
  }
  if (!alive) co_return false;
  if (!fresh) {
    // Only a refresh token the service rejects ends the session, and only
    // when nothing else ended or began one meanwhile.
    if (rejected && generation == generation_) co_await logout();
    co_return false;
  }
  const AuthAuthenticated* now = signedIn(state());
  // If the session now holds another refresh token, this answer belongs to an older pair and is
  // dropped.
  if (generation != generation_ || now == nullptr || now->refreshToken() != sent) co_return false;
  const AuthAuthenticated next = now->copyWith(fresh->accessToken, fresh->refreshToken);
  // Unlike at sign-in, the state changes before storing, so the app goes on with the new pair even
  // when the write fails; that failure is only logged and the result is still true.
  setState(next);
  try {
    co_await persist(fresh->accessToken, fresh->refreshToken, next.account(), LoginMethod::telegram, false, generation);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "storing the refreshed tokens failed:" << e.what();
  }
  if (!alive) co_return false;
  if (generation != generation_) {
    // A sign-out ran while the new pair was stored.
    try {
      co_await providers_.read(secureTokenStoreProvider).clear();
    } catch (const std::exception& e) {
      qCWarning(lcSession) << "clearing tokens stored after a sign-out failed:" << e.what();
    }
    co_return false;
  }
  co_return true;
}

// Ends the session on this device without telling the service and without the signed-out mark. The
// generation is raised before the first wait, so a sign-in or refresh that resumes during the
// clearing already sees it.
QCoro::Task<> AuthNotifier::logout() {
  QPointer<AuthNotifier> alive(this);
  ++generation_;
  co_await clearLocalSession();
  if (alive) setState(AuthUnauthenticated{});
}

// Tokens and preferences have separate handlers, so a failing token store does not keep the
// account fields from being cleared. The signed-out mark is not among the keys removed, so one set
// just before survives.
QCoro::Task<> AuthNotifier::clearLocalSession() {
  try {
    co_await providers_.read(secureTokenStoreProvider).clear();
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "clearing the token store failed:" << e.what();
  }
  try {
    std::shared_ptr<Preferences> prefs = preferences();
    for (const char* key :
         {kAccountEmailKey, kAccountIdKey, kLoginMethodKey, kAccountEmailVerifiedKey, kAccountHasTelegramKey}) {
      if (!prefs->remove(key)) break;
    }
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "clearing the account preferences failed:" << e.what();
  }
}

void AuthNotifier::markSignedOut() {
  try {
    std::shared_ptr<Preferences> prefs = preferences();
    // Written first, so that it stands even if the removal below fails.
    prefs->setOrThrow(kExplicitlySignedOutKey, true);
    prefs->removeOrThrow(kTelegramOtpPendingKey);
  } catch (const std::exception& e) {
    qCWarning(lcSession) << "marking the sign-out failed:" << e.what();
  }
}

QCoro::Task<> AuthNotifier::signOutThisDevice() {
  QPointer<AuthNotifier> alive(this);
  // The service call starts first, with the token read before anything is
  // cleared, and runs beside the clearing.
  std::optional<QCoro::Task<>> serverCall;
  if (const AuthAuthenticated* session = signedIn(state())) {
    serverCall.emplace(providers_.read(authApiProvider).signOutThisDevice(session->accessToken()));
  }
  ++generation_;
  // The mark goes in before the clearing, so the next start stays signed out even if the tokens
  // could not be removed.
  markSignedOut();
  QCoro::Task<> clearing = clearLocalSession();
  std::exception_ptr failure;
  try {
    co_await std::move(clearing);
    if (serverCall) co_await std::move(*serverCall);
  } catch (...) {
    failure = std::current_exception();
  }
  // The device is signed out even when the service call failed; the caller learns of that failure
  // only afterwards.
  if (alive) setState(AuthUnauthenticated{});
  if (failure) std::rethrow_exception(failure);
}

// Local data goes only after the service has accepted the deletion. An `unauthorized` refusal
// earns one token refresh and one more attempt; if that attempt throws as well, the session stays
// and the caller gets the error.
QCoro::Task<> AuthNotifier::deleteAccount() {
  QPointer<AuthNotifier> alive(this);
  const AuthAuthenticated* session = signedIn(state());
  if (session == nullptr) co_return;
  AccountApi& accounts = providers_.read(accountApiProvider);
  // The refusal is carried out of the handler because C++ does not allow `co_await` inside a catch
  // block, and the refresh has to be awaited.
  std::exception_ptr refused;
  bool unauthorized = false;
  try {
    co_await accounts.deleteAccount(session->accessToken());
  } catch (const AccountApiException& e) {
    refused = std::current_exception();
    unauthorized = e.code() == AccountErrorCode::unauthorized;
  }
  if (!alive) co_return;
  if (refused) {
    if (!unauthorized) std::rethrow_exception(refused);
    const bool refreshed = co_await refreshAccess();
    if (!alive) co_return;
    const AuthAuthenticated* renewed = signedIn(state());
    // Without a renewed session, the caller gets the service's first refusal, not the outcome of
    // the refresh.
    if (!refreshed || renewed == nullptr) std::rethrow_exception(refused);
    co_await accounts.deleteAccount(renewed->accessToken());
    if (!alive) co_return;
  }
  ++generation_;
  markSignedOut();
  std::exception_ptr failure;
  try {
    co_await clearLocalSession();
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive) setState(AuthUnauthenticated{});
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AuthNotifier::retrySavedSession() {
  if (!std::holds_alternative<SavedSessionUnavailable>(state())) co_return;
  // Leaving `SavedSessionUnavailable` before the wait makes a second call during the restore
  // return at once.
  setState(AuthInitial{});
  co_await bootstrap();
}

const Provider<AuthNotifier> authNotifierProvider{[](ProviderContainer& providers) {
                                                    auto notifier = std::make_unique<AuthNotifier>(providers);
                                                    notifier->build();
                                                    return notifier;
                                                  },
                                                  "authNotifierProvider"};

AuthSession& readAuthSession(ProviderContainer& container) { return container.read(authNotifierProvider); }

}  // namespace kalo::app
