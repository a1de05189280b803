#pragma once

#include "app/core/i18n/texts_model.h"
#include "app/core/provider/provider_container.h"
#include "app/features/common/standins.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace kalo::app {

// The signed-in home of one account (its view model).
class HomeScreen : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 accountId READ accountId CONSTANT)
 public:
  explicit HomeScreen(qint64 accountId) : accountId_(accountId) {}
  qint64 accountId() const { return accountId_; }

 private:
  qint64 accountId_;
};

// Decides from the privacy choice and the session state which screen the
// user sees, keeps one home per signed-in account, and stops the
// connection and the notifications when the session ends.
class SessionGate : public TextsModel {
  Q_OBJECT
  Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
  Q_PROPERTY(QObject* home READ home NOTIFY screenChanged)
  Q_PROPERTY(QString savedSessionMessage READ savedSessionMessage NOTIFY textsChanged)
  Q_PROPERTY(QString tryAgainLabel READ tryAgainLabel NOTIFY textsChanged)
  Q_PROPERTY(QString signInAgainLabel READ signInAgainLabel NOTIFY textsChanged)

 public:
  // The screens, as the views name them.
  static constexpr const char* kFrame = "frame";            // the privacy choice is loading
  static constexpr const char* kPrivacy = "privacy";        // the notice is not accepted
  static constexpr const char* kRestoring = "restoring";    // the saved session is being restored
  static constexpr const char* kSavedSession = "savedSession";
  static constexpr const char* kSigningOut = "signingOut";  // the connection stops before the sign-in shows
  static constexpr const char* kLogin = "login";
  static constexpr const char* kHome = "home";

  using HomeFactory = std::function<std::unique_ptr<HomeScreen>(qint64 accountId)>;
  SessionGate(ProviderContainer& providers, HomeFactory makeHome = {}, QObject* parent = nullptr);
  ~SessionGate() override;

  QString screen() const { return screen_; }
  HomeScreen* home() const { return home_.get(); }
  QString savedSessionMessage() const;
  QString tryAgainLabel() const;
  QString signInAgainLabel() const;

  Q_INVOKABLE void retrySavedSession();
  Q_INVOKABLE void signInAgain();
  Q_INVOKABLE void acceptPrivacyNotice();

 signals:
  void screenChanged();

 private:
  void update();
  QCoro::Task<> endSession();

  ProviderContainer& providers_;
  HomeFactory makeHome_;
  QString screen_;
  std::unique_ptr<HomeScreen> home_;
  int signOuts_ = 0;  // sign-outs whose connection stop is still under way
};

}  // namespace kalo::app
