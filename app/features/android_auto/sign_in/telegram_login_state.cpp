/*
 * Runs the sign-in screen: it takes a login, requests a code, verifies it, and keeps a pending
 * request across restarts. submit() leads to requestCode or verifyCode, and challengeId_ links the
 * two: a successful request sets it and leaveCodeStep clears it. The request is also written to
 * the preferences, from where restore() brings it back at construction. Beside this, discovery
 * refreshes offered_ periodically while the application is active and may end an email code step.
 * busy_ keeps requests, verifications and login changes from overlapping, and changed() tells the
 * view to read the state again.
 */
#include "app/features/android_auto/sign_in/telegram_login_state.h"

#include "app/core/app_info.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/android_auto/sign_in/login_input_rules.h"
#include "app/features/auth/notifier/auth_notifier.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace kalo::app {
namespace {

// The longest wait or lifetime taken from the service or a stored record:
// a year, beyond any an answer means, so no sum of times overflows.
constexpr std::int64_t kMaxWaitSeconds = 366 * 86400;

// Negative input counts as no wait, and input past the limit becomes 366 days: -5 gives 0, 90
// gives 90,000. At the limit the product is 31,622,400,000, beyond 32 bits, so clamping and
// multiplying stay in 64 bits.
std::int64_t secondsAsMs(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 0, kMaxWaitSeconds) * 1000; }

}  // namespace

const Provider<LoginMethodsDiscovery> loginMethodsDiscoveryProvider{
    [](ProviderContainer& container) {
      AuthApi& api = container.read(authApiProvider);
      return std::make_unique<LoginMethodsDiscovery>([&api] { return api.loginMethods(); });
    },
    "loginMethodsDiscoveryProvider"};

namespace {

using namespace std::chrono_literals;

// Removes the pending code request; false (logged) when that failed.
bool forgetPending(const std::shared_ptr<Preferences>& preferences) {
  QString why;
  if (!preferences) {
    qWarning("The pending sign-in code could not be removed: the preferences cannot be opened");
    return false;
  }
  if (!preferences->remove(kTelegramOtpPendingKey, &why)) {
    qWarning("The pending sign-in code could not be removed: %s", qPrintable(why));
    return false;
  }
  return true;
}

// Verifies the code, then drops the pending record: the second step belongs
// to the verification, not to the screen, so it happens also when the
// screen has gone meanwhile.
QCoro::Task<> verifyThenForget(AuthNotifier& notifier, TelegramLoginState::OpenPreferences openPreferences,
                               LoginMethod method, QString challengeId, QString code) {
  // A refused code throws here, which skips the removal, so the record stays for another try or a
  // restart. The strings and the opener are taken by value, so they outlast the screen's own
  // fields.
  co_await notifier.verifyLoginCode(method, challengeId, code);
  std::shared_ptr<Preferences> preferences;
  // By now the code has been accepted. A storage failure is only logged, as letting it out would
  // show a verification error for a sign-in that succeeded; forgetPending accepts the null pointer
  // that is left.
  try {
    preferences = openPreferences();
  } catch (const std::exception& e) {
    qWarning("The preferences cannot be opened: %s", e.what());
  }
  forgetPending(preferences);
}

bool applicationIsActive() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Without a QGuiApplication, as under a plain QCoreApplication, there is no state to ask and the
  // answer is active, so periodic discovery still runs.
  return gui == nullptr || gui->applicationState() == Qt::ApplicationActive;
}

QString clipboardText() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (gui == nullptr || QGuiApplication::clipboard() == nullptr) return {};
  return QGuiApplication::clipboard()->text();
}

}  // namespace

TelegramLoginState::TelegramLoginState(ProviderContainer& providers, QObject* parent)
    : TelegramLoginState(
          providers, AppClock::instance(), [] { return Preferences::openDefault(); }, clipboardText, {}, parent) {}

TelegramLoginState::TelegramLoginState(ProviderContainer& providers, AppClock& clock, OpenPreferences openPreferences,
                                       ClipboardReader readClipboard, ActiveReader isActive, QObject* parent)
    : TextsModel(providers, parent),
      providers_(providers),
      clock_(clock),
      openPreferences_(std::move(openPreferences)),
      readClipboard_(std::move(readClipboard)) {
  connect(this, &TextsModel::textsChanged, this, &TelegramLoginState::changed);
  // A supplied reader is asked once and nothing is connected, so later changes must come through
  // setApplicationActive. Without one, Qt's signal drives that same method.
  if (isActive) {
    active_ = isActive();
  } else {
    active_ = applicationIsActive();
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      connect(gui, &QGuiApplication::applicationStateChanged, this,
              [this](Qt::ApplicationState state) { setApplicationActive(state == Qt::ApplicationActive); });
    }
  }
  // The first discovery runs whatever the application's state; the period
  // waits for the application to be active.
  watchMethods();
  restoring_ = std::make_shared<SharedOutcome<void>>();
  fillOutcome(restoring_, restore());
}

TelegramLoginState::~TelegramLoginState() = default;

// --- reading -------------------------------------------------------------

void TelegramLoginState::setLoginText(const QString& text) {
  if (text == loginText_) return;
  loginText_ = text;
  emit changed();
}

void TelegramLoginState::setCodeText(const QString& text) {
  if (text == codeText_) return;
  codeText_ = text;
  emit changed();
}

QString TelegramLoginState::screenName() const { return codeStep() ? QStringLiteral("code") : QStringLiteral("login"); }

int TelegramLoginState::loginMaxLength() const { return loginLengthLimit(offered_); }

Qt::InputMethodHints TelegramLoginState::loginInputHints() const {
  Qt::InputMethodHints hints = Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  if (codeStep()) return hints | Qt::ImhDigitsOnly;
  if (offered_.email) return hints | Qt::ImhEmailCharactersOnly;
  if (offered_.username) return hints;
  return hints | Qt::ImhDigitsOnly;
}

QString TelegramLoginState::errorText() const { return error_ ? error_->text() : QString(); }

int TelegramLoginState::remainingSeconds() const {
  if (!resendAtMs_) return 0;
  // A resend time from a damaged record may lie anywhere: no overflow.
  const std::int64_t now = clock_.nowMs();
  if (*resendAtMs_ <= now) return 0;
  const std::int64_t ms = *resendAtMs_ - now;
  // Rounds up, so 1 ms still shows 1 and 1,500 ms shows 2; 0 appears only once the time has come.
  // Adding the remainder as a separate 1 avoids the overflow that adding 999 first could cause
  // near the 64-bit limit, and the cap keeps the cast within int.
  return static_cast<int>(std::min<std::int64_t>((ms / 1000) + (ms % 1000 != 0 ? 1 : 0), kMaxWaitSeconds));
}

// The wait limits requests, not checks: in the code step the button verifies, and stays usable
// while the resend countdown runs.
bool TelegramLoginState::mainButtonEnabled() const { return !busy_ && (codeStep() || remainingSeconds() <= 0); }

QString TelegramLoginState::title() const { return signInTitle(codeStep(), method_); }

QString TelegramLoginState::subtitle() const {
  return codeStep() ? codeSubtitle(method_, loginText_, kaloBotHandle()) : QString();
}

// The full qualification is required: inside the class, the member of the same name hides the free
// function.
QString TelegramLoginState::loginLabel() const { return kalo::app::loginLabel(offered_); }
QString TelegramLoginState::codeLabel() const { return codeFieldLabel(); }
QString TelegramLoginState::pasteTooltip() const { return kalo::app::pasteTooltip(); }
QString TelegramLoginState::mainButtonText() const { return kalo::app::mainButtonText(busy_); }
QString TelegramLoginState::resendButtonText() const { return kalo::app::resendButtonText(remainingSeconds()); }
bool TelegramLoginState::resendEnabled() const { return !busy_ && remainingSeconds() <= 0; }
QString TelegramLoginState::changeButtonText() const { return kalo::app::changeButtonText(method_, loginText_); }
bool TelegramLoginState::botButtonShown() const { return !emailCode(); }
QString TelegramLoginState::botButtonText() const { return kalo::app::botButtonText(codeStep(), offered_); }
QString TelegramLoginState::loginHint() const { return kalo::app::loginHint(offered_, kaloBotHandle()); }

QString TelegramLoginState::versionLine() const {
  return AppInfo::version() + QStringLiteral(" (") + AppInfo::build() + QStringLiteral(")");
}

void TelegramLoginState::setError(std::optional<SignInMessage> error) {
  error_ = std::move(error);
  emit changed();
}

std::shared_ptr<Preferences> TelegramLoginState::preferences() const {
  return Preferences::openOrThrow(openPreferences_);
}

// --- edits ---------------------------------------------------------------

QString TelegramLoginState::editLogin(const QString& text) {
  const InputEdit edit = formatLoginEdit(loginText_, text, offered_);
  setLoginText(edit.text);
  // The field must show the returned text. When the formatter rejects an edit, the stored text is
  // unchanged and no signal goes out, so the return value is what tells the field to put the old
  // text back.
  return loginText_;
}

QString TelegramLoginState::editCode(const QString& text) {
  const InputEdit edit = CodeInputFormatter(codeLength_).formatEditUpdate(codeText_, text);
  setCodeText(edit.text);
  return codeText_;
}

// --- discovery -----------------------------------------------------------

void TelegramLoginState::setApplicationActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active) {
    watchMethods();
  } else {
    ++discoveryRun_;  // the period stops; a discovery under way still lands
  }
}

void TelegramLoginState::watchMethods() {
  // A new number retires the chain of timers begun before it, so at most one chain keeps going
  // however often the application is switched.
  const int run = ++discoveryRun_;
  runDetached("Sign-in method discovery", [this] { return refreshMethods(); });
  if (active_) scheduleDiscovery(run);
}

void TelegramLoginState::scheduleDiscovery(int run) {
  clock_.singleShot(kMethodsDiscoveryPeriod, this, [this, run] {
    // A timer set in run 3 that fires after the application was left and reopened, runs 4 and 5,
    // ends here without setting another.
    if (run != discoveryRun_) return;
    runDetached("Sign-in method discovery", [this] { return refreshMethods(); });
    scheduleDiscovery(run);
  });
}

QCoro::Task<> TelegramLoginState::refreshMethods() {
  return discovery_.run([this] { return readMethods(); });
}

QCoro::Task<> TelegramLoginState::readMethods() {
  QPointer<TelegramLoginState> self(this);
  LoginMethods answer;
  try {
    // A copy: the provider's function may be made anew while it runs.
    LoginMethodsDiscovery discover = providers_.read(loginMethodsDiscoveryProvider);
    answer = co_await discover();
  } catch (const std::exception& e) {
    // A failed discovery leaves offered_ and methodsKnown_ untouched, so the last good answer
    // stays in force until a later attempt succeeds.
    qInfo("Sign-in method discovery failed: %s", e.what());
    co_return;
  } catch (...) {
    qInfo("Sign-in method discovery failed");
    co_return;
  }
  if (!self) co_return;
  methodsKnown_ = true;
  // An unchanged answer normally ends here. The exception is an email challenge restored after a
  // failed discovery: if offered_ already lacked email, the answer looks unchanged, yet the email
  // code step still has to be left.
  const bool nothingToUndo = answer.email || !challengeId_ || method_ != LoginMethod::email;
  if (answer == offered_ && nothingToUndo) co_return;
  offered_ = answer;
  emit changed();
  // While busy, a request or verification may still be using the challenge; requestCode and
  // verifyCode call resetDisabledEmail themselves when they finish.
  if (!offered_.email && !busy_) resetDisabledEmail();
}

void TelegramLoginState::resetDisabledEmail() {
  if (!methodsKnown_ || offered_.email) return;
  if (emailCode()) {
    try {
      leaveCodeStep();
    } catch (const std::exception& e) {
      qWarning("Leaving the e-mail code step: %s", e.what());
    }
  }
  // A position above 0 tells an address from a username: "name@host" has the sign at 4 and is
  // cleared, while "@name" at 0 and an ID at -1 are kept.
  if (loginText_.indexOf(u'@') > 0) setLoginText({});
}

// --- restore -------------------------------------------------------------

QCoro::Task<> TelegramLoginState::restored() { return awaitOutcome(restoring_); }

QCoro::Task<> TelegramLoginState::restore() {
  QPointer<TelegramLoginState> self(this);
  try {
    co_await restoreRecord();
  } catch (const std::exception& e) {
    // The record stays; whatever was applied before the failure stays too.
    qWarning("The pending sign-in code could not be restored: %s", e.what());
  }
  if (!self) co_return;
  // Busy ends on every path, also when the store could not be read at all.
  busy_ = false;
  emit changed();
  // The field takes focus after the next frame: from the event loop, once
  // the view made for this state is there to hear it.
  QMetaObject::invokeMethod(this, &TelegramLoginState::focusFieldRequested, Qt::QueuedConnection);
}

QCoro::Task<> TelegramLoginState::restoreRecord() {
  QPointer<TelegramLoginState> self(this);
  std::shared_ptr<Preferences> store = preferences();
  const std::optional<std::string> text = store->getString(kTelegramOtpPendingKey);
  if (!text) co_return;
  const nlohmann::json record = nlohmann::json::parse(*text);
  if (!record.is_object()) throw std::runtime_error("the record is not an object");
  const nlohmann::json& expires = record.at("expires");
  if (!expires.is_number_integer()) throw std::runtime_error("`expires` is not an integer");
  if (clock_.nowMs() >= expires.get<std::int64_t>()) {
    forgetPending(store);
    co_return;
  }
  const auto method = record.find("method");
  if (method != record.end() && method->is_string() && method->get<std::string>() == "email") {
    // An email code waits for discovery, since email may have been turned off after the record was
    // written. If no discovery has succeeded, methodsKnown_ is still false and the code is
    // restored anyway: no answer is not a refusal.
    co_await refreshMethods();
    if (!self) co_return;
    if (methodsKnown_ && !offered_.email) {
      forgetPending(store);
      co_return;
    }
    method_ = LoginMethod::email;
    const auto digits = record.find("digits");
    // Only the integer 4 gives a four-digit code; an absent, non-integer or other value gives 6.
    codeLength_ = digits != record.end() && digits->is_number_integer() && digits->get<std::int64_t>() == 4 ? 4 : 6;
  }
  const nlohmann::json& id = record.at("id");
  const nlohmann::json& challenge = record.at("challenge");
  if (!id.is_string() || !challenge.is_string()) throw std::runtime_error("`id` or `challenge` is not a text");
  loginText_ = QString::fromStdString(id.get<std::string>());
  challengeId_ = QString::fromStdString(challenge.get<std::string>());
  emit changed();
  // The resend time is read last. If it is damaged, login and challenge are already in place and
  // the code can still be entered, just without a countdown.
  const nlohmann::json& resend = record.at("resend");
  if (!resend.is_number_integer()) throw std::runtime_error("`resend` is not an integer");
  resendAtMs_ = resend.get<std::int64_t>();
  countdown();
  emit changed();
}

// --- countdown -----------------------------------------------------------

void TelegramLoginState::countdown() {
  const int run = ++countdownRun_;
  if (remainingSeconds() > 0) scheduleTick(run);
}

void TelegramLoginState::scheduleTick(int run) {
  clock_.singleShot(1s, this, [this, run] {
    if (run != countdownRun_) return;
    // The time left is worked out from the clock at each tick, so a late tick corrects itself. The
    // signal goes out on the last tick too, which lets the view enable its buttons at 0.
    if (remainingSeconds() >= 1) scheduleTick(run);
    emit changed();
  });
}

// --- request and verification --------------------------------------------

void TelegramLoginState::submit() {
  if (codeStep()) {
    verify();
  } else {
    request();
  }
}

void TelegramLoginState::request() {
  runDetached("Requesting a sign-in code", [this] { return requestCode(); });
}

QCoro::Task<> TelegramLoginState::requestCode() {
  if (busy_ || remainingSeconds() > 0) co_return;
  const RequestCheck check = checkLoginRequest(loginText_, {codeStep(), method_, offered_, methodsKnown_});
  if (!check.passed()) {
    setError(check.error);
    co_return;
  }
  QPointer<TelegramLoginState> self(this);
  AppClock& clock = clock_;
  busy_ = true;
  error_.reset();
  method_ = check.method;
  emit changed();
  try {
    const LoginChallenge challenge = co_await providers_.read(authApiProvider).requestLoginCode(method_, check.login);
    if (!self) co_return;  // the screen has gone: nothing is written
    // One reading serves both times: with now at 1,000,000, a wait of 60 and a lifetime of 300,
    // resend is 1,060,000 and expires 1,300,000. Being absolute, they let the countdown go on
    // after a restart.
    const std::int64_t now = clock.nowMs();
    challengeId_ = challenge.id;
    codeLength_ = challenge.digits;
    codeText_.clear();
    resendAtMs_ = now + secondsAsMs(challenge.resendAfter);
    countdown();
    emit changed();
    nlohmann::ordered_json record;
    // These keys must match the ones restoreRecord reads. The checked login is stored, not the
    // field's text, so it is what a restored screen shows.
    record["id"] = check.login.toStdString();
    record["method"] = loginMethodName(method_).toStdString();
    record["digits"] = challenge.digits;
    record["challenge"] = challenge.id.toStdString();
    record["resend"] = *resendAtMs_;
    record["expires"] = now + secondsAsMs(challenge.expiresIn);
    preferences()->setOrThrow(kTelegramOtpPendingKey, record.dump());
  } catch (const AuthApiException& e) {
    if (self) {
      error_ = message(e);
      if (e.code() == AuthErrorCode::otpCooldown) {
        // The countdown starts from the same seconds the message names. In the login step there
        // may be no challenge yet, and this time alone keeps the main button off.
        resendAtMs_ = clock.nowMs() + secondsAsMs(cooldownSeconds(e));
        countdown();
      }
    }
  } catch (const std::exception& e) {
    qWarning("Requesting a sign-in code failed: %s", e.what());
    if (self) error_ = SignInMessage(SignInMessage::Kind::requestFailed);
  }
  if (!self) co_return;
  busy_ = false;
  emit changed();
  resetDisabledEmail();
}

void TelegramLoginState::verify() {
  runDetached("Verifying a sign-in code", [this] { return verifyCode(); });
}

QCoro::Task<> TelegramLoginState::verifyCode() {
  // The challenge is dereferenced below, so a call made without a pending request has to stop
  // here.
  if (busy_ || !challengeId_) co_return;
  if (std::optional<SignInMessage> wrongLength = checkCode(codeText_, codeLength_, method_)) {
    setError(wrongLength);
    co_return;
  }
  QPointer<TelegramLoginState> self(this);
  busy_ = true;
  error_.reset();
  emit changed();
  try {
    co_await verifyThenForget(providers_.read(authNotifierProvider), openPreferences_, method_, *challengeId_,
                              codeText_);
  } catch (const AuthApiException& e) {
    if (self) {
      error_ = message(e);
      // A wrong code is cleared for a new try; other failures, such as a lost connection, keep it
      // so that it can be sent again.
      if (e.code() == AuthErrorCode::otpWrong) codeText_.clear();
    }
  } catch (const std::exception& e) {
    qWarning("Finishing the sign-in failed: %s", e.what());
    if (self) error_ = SignInMessage(SignInMessage::Kind::verifyFailed);
  }
  if (!self) co_return;
  busy_ = false;
  emit changed();
  resetDisabledEmail();
}

// --- change of login and paste -------------------------------------------

void TelegramLoginState::changeId() {
  if (busy_) return;
  try {
    leaveCodeStep();
  } catch (const std::exception& e) {
    qWarning("Leaving the code step: %s", e.what());
  }
}

// The challenge, countdown and typed code go even when the stored record cannot be removed; the
// exception at the end only reports that the record remains. loginText_ and method_ are kept, so
// the user can correct the login instead of typing it anew.
void TelegramLoginState::leaveCodeStep() {
  busy_ = true;
  challengeId_.reset();
  error_.reset();
  resendAtMs_.reset();
  emit changed();
  codeText_.clear();
  ++countdownRun_;
  bool removed = false;
  try {
    removed = forgetPending(preferences());
  } catch (const std::exception& e) {
    qWarning("The pending sign-in code could not be removed: %s", e.what());
  }
  busy_ = false;
  emit changed();
  if (!removed) throw std::runtime_error("the pending sign-in code could not be removed");
}

void TelegramLoginState::pasteLogin() {
  QString text;
  try {
    if (readClipboard_) text = readClipboard_();
  } catch (...) {
    text.clear();  // a platform failure counts as no text
  }
  if (busy_ || codeStep()) return;
  const std::optional<QString> login = LoginInputFormatter::pastedLogin(text, offered_.email, offered_.username);
  if (!login) {
    setError(SignInMessage::enterLogin(offered_));
    return;
  }
  // Assigned directly, not through setLoginText, so that the new text and the cleared error reach
  // the view in one signal.
  loginText_ = *login;
  error_.reset();
  emit changed();
  emit focusFieldRequested();
}

void TelegramLoginState::openBot() {
  if (busy_) return;
  // The lambdas hold a guarded pointer instead of this, as the screen may close while the bot is
  // being opened; the check they pass on then returns false.
  const QPointer<TelegramLoginState> self(this);
  runDetached("Opening the bot", [self] { return openKaloBot([self] { return !self.isNull(); }); });
}

}  // namespace kalo::app
