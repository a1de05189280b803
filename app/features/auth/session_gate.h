#pragma once

#include "app/core/i18n/texts_model.h"
#include "app/core/provider/provider_container.h"
#include "app/features/account/privacy_notice_model.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/sign_in/telegram_login_state.h"
#include "app/features/common/language_flags_model.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace kalo::app {

// Decides from the privacy choice and the session state which screen the
// user sees, keeps one home per signed-in account, and stops the
// connection and the notifications when the session ends.
// (The base is named in full so that the QML type information knows it.)
class SessionGate : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root owns the session gate")
  Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
  Q_PROPERTY(kalo::app::AutoHomeState* home READ home NOTIFY screenChanged)
  Q_PROPERTY(kalo::app::TelegramLoginState* signIn READ signIn NOTIFY screenChanged)
  Q_PROPERTY(kalo::app::LanguageFlagsModel* languageFlags READ languageFlags CONSTANT)
  Q_PROPERTY(kalo::app::PrivacyNoticeModel* privacyNotice READ privacyNotice CONSTANT)
  Q_PROPERTY(QString savedSessionMessage READ savedSessionMessage NOTIFY textsChanged)
  Q_PROPERTY(QString tryAgainLabel READ tryAgainLabel NOTIFY textsChanged)
  Q_PROPERTY(QString signInAgainLabel READ signInAgainLabel NOTIFY textsChanged)

 public:
  // The screens the gate chooses between.
  enum class Screen {
    Frame,         // the privacy choice is loading
    Privacy,       // the notice is not accepted
    Restoring,     // the saved session is being restored
    SavedSession,  // the saved session could not be read
    SigningOut,    // the connection stops before the sign-in shows
    Login,
    Home,
  };
  Q_ENUM(Screen)

  // The sign-in screen's state, made each time the sign-in shows.
  using SignInFactory = std::function<std::unique_ptr<TelegramLoginState>()>;
  // The home of each account comes from `autoHomeProvider`.
  SessionGate(ProviderContainer& providers, SignInFactory makeSignIn = {}, QObject* parent = nullptr);
  ~SessionGate() override;

  Screen screen() const { return screen_; }
  AutoHomeState* home() const { return home_; }
  TelegramLoginState* signIn() const { return signIn_.get(); }
  LanguageFlagsModel* languageFlags() const { return languageFlags_.get(); }
  PrivacyNoticeModel* privacyNotice() const { return privacyNotice_.get(); }
  QString savedSessionMessage() const;
  QString tryAgainLabel() const;
  QString signInAgainLabel() const;

  Q_INVOKABLE void retrySavedSession();
  Q_INVOKABLE void signInAgain();

 signals:
  void screenChanged();

 private:
  void update();
  QCoro::Task<> endSession();
  // The signed-in account's home, a fresh one in place of a disposed one.
  AutoHomeState* homeFor(std::int64_t accountId);
  // Disposes of the home now; the container lets go of it once the views
  // have.
  void retire(AutoHomeState* home);

  ProviderContainer& providers_;
  SignInFactory makeSignIn_;
  Screen screen_ = Screen::Frame;
  QPointer<AutoHomeState> home_;  // the container's, for the signed-in account
  std::unique_ptr<TelegramLoginState> signIn_;
  std::unique_ptr<LanguageFlagsModel> languageFlags_;
  std::unique_ptr<PrivacyNoticeModel> privacyNotice_;
  int signOuts_ = 0;  // sign-outs whose connection stop is still under way
};

}  // namespace kalo::app
