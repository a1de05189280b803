#pragma once

// The sign-in screen's state: the login and code steps, method discovery,
// the pending code request kept across restarts, and the resend countdown.

#include "app/core/async/shared_task.h"
#include "app/core/auth/auth_api.h"
#include "app/core/i18n/texts_model.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/sign_in/sign_in_texts.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class Preferences;

// Asks the service which sign-in methods it offers.
using LoginMethodsDiscovery = std::function<QCoro::Task<LoginMethods>()>;
// `AuthApi::loginMethods` of the current sign-in client; made again
// whenever the client is.
extern const Provider<LoginMethodsDiscovery> loginMethodsDiscoveryProvider;

// How often the sign-in screen asks for the methods while the app is active.
inline constexpr std::chrono::milliseconds kMethodsDiscoveryPeriod{300'000};

// The view model of the sign-in screen. Every operation runs on the event
// loop; `busy` keeps restore, request, verification and the change of login
// apart, and every step after a wait first checks that the model still
// lives (the session gate drops it once signed in).
class TelegramLoginState : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the session gate makes the sign-in state")
  Q_PROPERTY(QString loginText READ loginText WRITE setLoginText NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText WRITE setCodeText NOTIFY changed)
  Q_PROPERTY(bool codeStep READ codeStep NOTIFY changed)
  Q_PROPERTY(bool emailCode READ emailCode NOTIFY changed)
  Q_PROPERTY(QString screenName READ screenName NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(int codeLength READ codeLength NOTIFY changed)
  Q_PROPERTY(bool emailOffered READ emailOffered NOTIFY changed)
  Q_PROPERTY(bool usernamesOffered READ usernamesOffered NOTIFY changed)
  Q_PROPERTY(int loginMaxLength READ loginMaxLength NOTIFY changed)
  Q_PROPERTY(Qt::InputMethodHints loginInputHints READ loginInputHints NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY changed)
  Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString loginLabel READ loginLabel NOTIFY changed)
  Q_PROPERTY(QString codeLabel READ codeLabel NOTIFY changed)
  Q_PROPERTY(QString pasteTooltip READ pasteTooltip NOTIFY changed)
  Q_PROPERTY(QString mainButtonText READ mainButtonText NOTIFY changed)
  Q_PROPERTY(QString resendButtonText READ resendButtonText NOTIFY changed)
  Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY changed)
  Q_PROPERTY(QString changeButtonText READ changeButtonText NOTIFY changed)
  Q_PROPERTY(bool botButtonShown READ botButtonShown NOTIFY changed)
  Q_PROPERTY(QString botButtonText READ botButtonText NOTIFY changed)
  Q_PROPERTY(QString loginHint READ loginHint NOTIFY changed)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)

 public:
  using OpenPreferences = std::function<std::shared_ptr<Preferences>()>;
  // The clipboard's plain text; empty when there is none.
  using ClipboardReader = std::function<QString()>;
  // Whether the application is active (in front) now.
  using ActiveReader = std::function<bool()>;

  // Without `isActive`, the model follows the running application's state
  // by itself; with it, the caller reports changes through
  // `setApplicationActive`. Discovery and the restore start at once, in any
  // application state; the discovery period runs only while it is active.
  TelegramLoginState(ProviderContainer& providers, AppClock& clock, OpenPreferences openPreferences,
                     ClipboardReader readClipboard, ActiveReader isActive, QObject* parent = nullptr);
  // The app's clock, preferences, clipboard and application state.
  explicit TelegramLoginState(ProviderContainer& providers, QObject* parent = nullptr);
  ~TelegramLoginState() override;

  QString loginText() const { return loginText_; }
  void setLoginText(const QString& text);
  QString codeText() const { return codeText_; }
  void setCodeText(const QString& text);
  bool codeStep() const { return challengeId_.has_value(); }
  bool emailCode() const { return codeStep() && method_ == LoginMethod::email; }
  QString screenName() const;
  bool busy() const { return busy_; }
  int codeLength() const { return codeLength_; }
  LoginMethod method() const { return method_; }
  std::optional<QString> challengeId() const { return challengeId_; }
  bool emailOffered() const { return offered_.email; }
  bool usernamesOffered() const { return offered_.username; }
  bool methodsKnown() const { return methodsKnown_; }
  int loginMaxLength() const;
  Qt::InputMethodHints loginInputHints() const;
  const std::optional<SignInMessage>& error() const { return error_; }
  bool hasError() const { return error_.has_value(); }
  QString errorText() const;
  // Whole seconds until a new code may be asked for, rounded up; 0 when it
  // may be now.
  int remainingSeconds() const;
  bool mainButtonEnabled() const;
  QString title() const;
  QString subtitle() const;
  QString loginLabel() const;
  QString codeLabel() const;
  QString pasteTooltip() const;
  QString mainButtonText() const;
  QString resendButtonText() const;
  bool resendEnabled() const;
  QString changeButtonText() const;
  bool botButtonShown() const;
  QString botButtonText() const;
  QString loginHint() const;
  QString versionLine() const;

  // The login field after an edit to `text`, by the login rules; the field
  // takes the result with its caret at the end when it differs.
  Q_INVOKABLE QString editLogin(const QString& text);
  // The code field after an edit to `text`, by the code rule.
  Q_INVOKABLE QString editCode(const QString& text);
  // The main button and the Enter key: a verification in the code step,
  // else a code request.
  Q_INVOKABLE void submit();
  // Asks for a code (also the resend button of the code step).
  Q_INVOKABLE void request();
  Q_INVOKABLE void verify();
  // Back to the login step: the challenge and its record go.
  Q_INVOKABLE void changeId();
  // Takes the login from the clipboard.
  Q_INVOKABLE void pasteLogin();
  // Opens the service's Telegram bot; when it cannot be opened while this
  // model lives, the app's snack bar says so.
  Q_INVOKABLE void openBot();

  // The application came to the front (true) or left it: discovery asks at
  // once and starts a new period, or pauses.
  void setApplicationActive(bool active);

  // The shared discovery: joins the one running, else starts one. Never
  // fails; a failed discovery changes nothing.
  QCoro::Task<> refreshMethods();
  // The operations behind the invokables, to be awaited.
  QCoro::Task<> requestCode();
  QCoro::Task<> verifyCode();
  // Ends when the start-up restore has ended.
  QCoro::Task<> restored();

 signals:
  void changed();
  // The input field should take focus, its caret at the end.
  void focusFieldRequested();

 private:
  LoginMethods offered() const { return offered_; }
  void setError(std::optional<SignInMessage> error);
  void watchMethods();
  void scheduleDiscovery(int run);
  QCoro::Task<> readMethods();
  void resetDisabledEmail();
  QCoro::Task<> restore();
  QCoro::Task<> restoreRecord();
  void countdown();
  void scheduleTick(int run);
  // Leaves the code step; throws when the record could not be removed.
  void leaveCodeStep();
  std::shared_ptr<Preferences> preferences() const;

  ProviderContainer& providers_;
  AppClock& clock_;
  OpenPreferences openPreferences_;
  ClipboardReader readClipboard_;
  bool active_ = true;

  QString loginText_;
  QString codeText_;
  std::optional<QString> challengeId_;
  int codeLength_ = 6;
  LoginMethod method_ = LoginMethod::telegram;
  LoginMethods offered_;
  bool methodsKnown_ = false;
  int discoveryRun_ = 0;  // a new value cancels the running period
  SharedTask<void> discovery_;
  std::optional<SignInMessage> error_;
  bool busy_ = true;
  std::optional<std::int64_t> resendAtMs_;  // ms since the epoch
  int countdownRun_ = 0;                    // a new value cancels the running tick
  std::shared_ptr<SharedOutcome<void>> restoring_;
};

}  // namespace kalo::app
