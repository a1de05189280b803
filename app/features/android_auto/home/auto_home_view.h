/*
 * QML reads the home through properties backed by two sources: look_, a stored HomeLook holding
 * values worked out earlier, and home_, which some getters ask directly at the moment of reading.
 * Bindings read a property again when its notify signal fires, so look_ has to be up to date
 * before changed is emitted, or the screen keeps the old values. The homeChanged signal covers
 * what depends on which home is bound, namely the home itself and the models beside it. Calls in
 * the other direction enter through the invokable commands, which return nothing to QML.
 */
#pragma once

// What the home screen shows, derived from its state on every change: the
// status and failure lines, the connect button's status and action, the
// action row, the route label, the term, the mode and the texts in the
// current language. The view binds to it and runs the home's operations
// only through its commands.

#include "app/features/account/account_sheet.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/home/home_look.h"
#include "app/features/android_auto/home/neon_connect_button_model.h"
#include "app/features/notifications/notification_settings_model.h"
#include "app/features/telegram/telegram_buttons_model.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace kalo::app {

// The home is borrowed and may be destroyed first, while the models for the Telegram links, the
// notification settings and the account sheet are owned here and end with the view. Getters that
// read home_ therefore test it first and give false or an empty text without one.
class AutoHomeView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kalo::app::AutoHomeState* home READ home WRITE setHome NOTIFY homeChanged)

  // The status line.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString lineText READ lineText NOTIFY changed)
  Q_PROPERTY(bool lineFailure READ lineFailure NOTIFY changed)
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  Q_PROPERTY(bool dotGreen READ dotGreen NOTIFY changed)
  Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY changed)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString vpnWord READ vpnWord NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool unsettled READ unsettled NOTIFY changed)

  // The connect button.
  Q_PROPERTY(kalo::app::NeonConnectButtonModel::Status buttonStatus READ buttonStatus NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(bool simpleButtonEnabled READ simpleButtonEnabled NOTIFY changed)

  // The action row.
  // Every control of the screen; off while signing out.
  Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
  Q_PROPERTY(bool showCancel READ showCancel NOTIFY changed)
  Q_PROPERTY(bool showHelp READ showHelp NOTIFY changed)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY changed)
  Q_PROPERTY(bool showSupport READ showSupport NOTIFY changed)
  Q_PROPERTY(bool showCopy READ showCopy NOTIFY changed)
  Q_PROPERTY(QString actionKey READ actionKey NOTIFY changed)
  Q_PROPERTY(bool compactShowsActions READ compactShowsActions NOTIFY changed)
  Q_PROPERTY(bool actionRowOptional READ actionRowOptional NOTIFY changed)

  // The route label.
  Q_PROPERTY(bool routeShown READ routeShown NOTIFY changed)
  Q_PROPERTY(QString routeCountry READ routeCountry NOTIFY changed)
  Q_PROPERTY(QString routeCountryName READ routeCountryName NOTIFY changed)
  Q_PROPERTY(QString routeTechnology READ routeTechnology NOTIFY changed)
  Q_PROPERTY(bool routeSeveral READ routeSeveral NOTIFY changed)

  // Mode, layout, term.
  Q_PROPERTY(bool advanced READ advanced NOTIFY changed)
  Q_PROPERTY(bool hasContainers READ hasContainers NOTIFY changed)
  Q_PROPERTY(bool grannyMode READ grannyMode NOTIFY changed)
  Q_PROPERTY(bool closing READ closing NOTIFY changed)
  Q_PROPERTY(QString termLabel READ termLabel NOTIFY changed)
  Q_PROPERTY(bool endsSoon READ endsSoon NOTIFY changed)
  Q_PROPERTY(bool simpleShowsTerm READ simpleShowsTerm NOTIFY changed)

  // Texts.
  Q_PROPERTY(QString signOutText READ signOutText NOTIFY changed)
  Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
  Q_PROPERTY(QString tryAgainText READ tryAgainText NOTIFY changed)
  Q_PROPERTY(QString howToFixText READ howToFixText NOTIFY changed)
  Q_PROPERTY(QString supportContactText READ supportContactText NOTIFY changed)
  Q_PROPERTY(QString copyErrorCodeText READ copyErrorCodeText NOTIFY changed)
  Q_PROPERTY(QString closeText READ closeText NOTIFY changed)
  Q_PROPERTY(QString advancedText READ advancedText NOTIFY changed)
  Q_PROPERTY(QString autoText READ autoText NOTIFY changed)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)

  // The row of Telegram links under the renew button.
  Q_PROPERTY(kalo::app::TelegramButtonsModel* telegramButtons READ telegramButtons NOTIFY homeChanged)
  // The notification settings sheet of the top bar's bell.
  Q_PROPERTY(kalo::app::NotificationSettingsModel* notificationSettings READ notificationSettings NOTIFY homeChanged)
  Q_PROPERTY(kalo::app::AccountSheetState* accountSheet READ accountSheet NOTIFY homeChanged)

 public:
  // QML creates the element through this constructor, with no home yet; the home then arrives
  // through the writable property.
  explicit AutoHomeView(QObject* parent = nullptr);
  // A typed home pointer selects this overload, as an exact match beats the conversion to
  // QObject*. A bare nullptr fits both constructors equally well and does not compile.
  explicit AutoHomeView(AutoHomeState* home, QObject* parent = nullptr);

  // Null until a home is set and again once that home is destroyed, because QPointer clears
  // itself, so callers must test the result.
  AutoHomeState* home() const { return home_; }
  void setHome(AutoHomeState* home);

  // The reference stays valid as long as the view, but its contents change whenever look_ is
  // assigned; copy it to compare an old look with a new one.
  const HomeLook& look() const { return look_; }
  // Getters that return look_ fields describe one and the same computed look, so values read
  // between two updates of it fit together.
  QString statusText() const { return look_.statusText; }
  QString lineText() const { return look_.lineText; }
  bool lineFailure() const { return look_.lineFailure; }
  QString statusKey() const { return look_.statusKey; }
  bool dotGreen() const { return look_.dotGreen; }
  // Asked of the home itself, while failureMessage comes from look_. The two can differ for a
  // moment: when the home has just been destroyed this is false, yet the message is still the
  // stored one until look_ is replaced.
  bool hasFailure() const { return home_ && home_->failure(); }
  QString failureMessage() const { return look_.failureMessage; }
  QString vpnWord() const;
  bool connecting() const { return look_.connecting; }
  // Compares the home's live status, unlike connecting, which is taken from look_. A status other
  // than connected gives false, and so does having no home.
  bool connected() const { return home_ && home_->status() == AutoStatus::connected; }
  bool unsettled() const { return look_.unsettled; }

  NeonConnectButtonModel::Status buttonStatus() const;
  bool buttonEnabled() const { return look_.buttonEnabled; }
  // The two layouts have a flag each because their buttons act differently during an attempt: the
  // simplified one is also the way to cancel it.
  bool simpleButtonEnabled() const { return look_.simpleButtonEnabled; }

  bool controlsEnabled() const { return look_.controlsEnabled; }
  bool showCancel() const { return look_.showCancel; }
  bool showHelp() const { return look_.showHelp; }
  bool showRetry() const { return look_.showRetry; }
  bool showSupport() const { return look_.showSupport; }
  bool showCopy() const { return look_.showCopy; }
  QString actionKey() const { return look_.actionKey; }
  bool compactShowsActions() const { return look_.compactShowsActions; }
  bool actionRowOptional() const { return look_.actionRowOptional; }

  bool routeShown() const { return look_.routeShown; }
  QString routeCountry() const { return look_.routeCountry; }
  QString routeCountryName() const { return look_.routeCountryName; }
  QString routeTechnology() const { return look_.routeTechnology; }
  bool routeSeveral() const { return look_.routeSeveral; }

  bool advanced() const { return home_ && home_->advanced(); }
  // A home without a container model gives false here, so advanced being true does not by itself
  // mean that there are routes to show.
  bool hasContainers() const { return home_ && home_->containers() != nullptr; }
  bool grannyMode() const { return home_ && home_->grannyMode(); }
  bool closing() const { return home_ && home_->closing(); }
  QString termLabel() const { return home_ ? home_->termLabel() : QString(); }
  bool endsSoon() const { return home_ && home_->endsSoon(); }
  // Either reason is enough: a term that has gone inactive is shown even though endsSoon is false,
  // and a term that is neither stays hidden in the simplified layout.
  bool simpleShowsTerm() const { return home_ && (home_->endsSoon() || home_->termInactive()); }

  // The texts that can change with the language are announced through changed like the rest, so a
  // language switch has to emit it for bindings to fetch them again.
  QString signOutText() const;
  QString cancelText() const;
  QString tryAgainText() const;
  QString howToFixText() const;
  QString supportContactText() const;
  QString copyErrorCodeText() const;
  QString closeText() const;
  QString advancedText() const;
  QString autoText() const;
  // Declared CONSTANT, so bindings get no signal for it; the value must stay the same for the
  // view's whole life.
  QString supportEmail() const;
  // The pointer is lent and the view keeps ownership. Replacing the model deletes the old one, so
  // homeChanged must follow for bindings to drop the stale pointer. The same goes for the two
  // getters below.
  TelegramButtonsModel* telegramButtons() const { return telegram_.get(); }
  NotificationSettingsModel* notificationSettings() const { return notificationSettings_.get(); }
  AccountSheetState* accountSheet() const { return accountSheet_.get(); }

  // The controls' commands.
  Q_INVOKABLE void press();        // the connect button, normal layout
  Q_INVOKABLE void pressSimple();  // the connect button, simplified layout: cancels while connecting
  // Like the other commands, it gives the caller neither a result nor a failure; the outcome is
  // seen through the properties.
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void openHelp();
  Q_INVOKABLE void copyCode();
  Q_INVOKABLE void flipMode();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void renew();
  Q_INVOKABLE void switchGrannyMode(bool on);

 signals:
  void homeChanged();
  void changed();

 private:
  void refresh();
  void homeUpdated();
  void languageChanged();
  void toggle(bool cancelConnection);
  // Runs `operation` on the home without waiting, unless the home is gone
  // by then.
  void run(const char* what, std::function<QCoro::Task<>(AutoHomeState&)> operation);

  // Not owned. After the home's destruction it reads as null instead of dangling, which is what
  // the getters' tests rely on.
  QPointer<AutoHomeState> home_;
  HomeLook look_;
  std::unique_ptr<TelegramButtonsModel> telegram_;
  std::unique_ptr<NotificationSettingsModel> notificationSettings_;
  std::unique_ptr<AccountSheetState> accountSheet_;
};

}  // namespace kalo::app
