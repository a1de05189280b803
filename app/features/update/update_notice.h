#pragma once

// What the update notice in every screen's top bar shows and does: hidden
// without an update and while its file downloads, "Install update" once
// the verified file is ready, else "Please update the app", which opens the
// release in the browser; the installer's outcome in a snack bar, and a
// fresh update check on a return to the front 6 hours after the last.

#include "app/core/i18n/texts_model.h"
#include "app/core/telegram/open_bot.h"
#include "app/core/window_lifecycle.h"
#include "app/features/update/update_download.h"
#include "app/features/update/update_installer.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kalo::app {

class AppClock;
class SnackHost;

class UpdateNoticeState : public TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root makes the one state")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  // The pair (version, ready): the button enters again when it changes.
  Q_PROPERTY(QString entranceKey READ entranceKey NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY textsChanged)
  Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY textsChanged)
  Q_PROPERTY(bool installing READ installing NOTIFY changed)

 public:
  // The wait before a return to the front checks for an update again.
  static constexpr std::chrono::hours kRecheckInterval{6};

  // The browser is reached through openLinkOutside's launcher.
  struct Deps {
    WindowLifecycle* lifecycle = nullptr;  // none: the app's
    SnackHost* snacks = nullptr;           // none: the app's
    AppClock* clock = nullptr;             // none: the app's
  };

  // Starts the update check, and with it the download.
  explicit UpdateNoticeState(ProviderContainer& providers, QObject* parent = nullptr);
  UpdateNoticeState(ProviderContainer& providers, Deps deps, QObject* parent = nullptr);
  ~UpdateNoticeState() override;

  // The update the notice is about, when it shows.
  const std::optional<AppUpdate>& update() const { return update_; }
  bool shown() const { return update_.has_value(); }
  bool ready() const { return readyPath_.has_value(); }
  QString version() const { return update_ ? update_->version : QString(); }
  QString entranceKey() const;
  QString label() const;
  QString accessibleName() const;
  bool installing() const { return installing_; }
  bool hasPendingInstall() const { return pendingInstall_.has_value(); }

  // A press on the button: the install when the file is ready, else the
  // browser.
  Q_INVOKABLE void press();
  // The steps themselves, for those that wait for them.
  QCoro::Task<> download(AppUpdate update);
  QCoro::Task<> install(AppUpdate update, QString path);
  QCoro::Task<> lifecycleChanged(LifecycleState state);

  // Where a browser can get the release: the download base address.
  static QString downloadBaseText();

 signals:
  void changed();

 private:
  void rebuild();
  QCoro::Task<> continueAfterPermission(QString path, AppUpdate update);
  void startCheck();
  void snack(const QString& text);

  ProviderContainer& providers_;
  Deps deps_;
  std::int64_t lastCheckMs_;
  struct PendingInstall {
    QString path;
    AppUpdate update;
  };
  std::optional<PendingInstall> pendingInstall_;
  bool installing_ = false;
  std::optional<AppUpdate> update_;  // none: hidden
  std::optional<QString> readyPath_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The frame's way to the app's one notice state, which every screen frame
// shows.
class UpdateNoticeHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(kalo::app::UpdateNoticeState* notice READ notice NOTIFY noticeChanged)

 public:
  // No default argument: QML then makes its singleton through `create`.
  explicit UpdateNoticeHost(QObject* parent) : QObject(parent) {}
  static UpdateNoticeHost& instance();
  static UpdateNoticeHost* create(QQmlEngine*, QJSEngine*);

  UpdateNoticeState* notice() const { return notice_; }
  // The app root's state, or none once it has gone.
  void setNotice(UpdateNoticeState* notice);

 signals:
  void noticeChanged();

 private:
  QPointer<UpdateNoticeState> notice_;
};

}  // namespace kalo::app
