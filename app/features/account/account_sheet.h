#pragma once

// The account sheet behind the home's person button: the version line, the
// simplified layout's switch and, outside that layout, the privacy policy
// and the account's deletion after a confirmation. It calls no service
// itself: the deletion and the layout switch are the home's.

#include "app/core/i18n/texts_model.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace kalo::app {

// What the sheet is given: the session's account deletion and the home's
// layout switch, which stores the choice.
struct AccountSheetActions {
  std::function<QCoro::Task<>()> deleteAccount;
  std::function<void(bool on)> switchGrannyMode;
};

// The host executable's version and build, as the version line shows them.
struct BuildInfo {
  QString version;
  QString build;
};

// One opening of the sheet: `open` starts afresh and `close` ends it, after
// which whatever is still under way changes nothing.
class AccountSheetState : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home's view model")
  Q_PROPERTY(bool grannyMode READ grannyMode NOTIFY changed)
  Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  // "Version 0.3.20 (71)"; empty while the build information loads or when
  // there is none.
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString switchText READ switchText NOTIFY changed)
  Q_PROPERTY(QString privacyText READ privacyText NOTIFY textsChanged)
  Q_PROPERTY(QString deleteText READ deleteText NOTIFY changed)
  Q_PROPERTY(QString deleteSubtitle READ deleteSubtitle NOTIFY textsChanged)
  Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY textsChanged)
  Q_PROPERTY(QString confirmWhat READ confirmWhat NOTIFY textsChanged)
  Q_PROPERTY(QString confirmWhatStays READ confirmWhatStays NOTIFY textsChanged)
  Q_PROPERTY(QString cancelText READ cancelText NOTIFY textsChanged)
  Q_PROPERTY(QString confirmText READ confirmText NOTIFY textsChanged)

 public:
  using BuildInfoSource = std::function<QCoro::Task<std::optional<BuildInfo>>()>;

  AccountSheetState(ProviderContainer& providers, AccountSheetActions actions, QObject* parent = nullptr);

  // Where every sheet reads its build information; the app's own by
  // default. For tests, which put the old one back.
  static BuildInfoSource setBuildInfoSource(BuildInfoSource source);

  // The sheet appeared: a fresh state and the build information read.
  Q_INVOKABLE void open();
  // The sheet went.
  Q_INVOKABLE void close();
  // The switch row: the other layout, then the sheet closes. Nothing
  // while a deletion runs.
  Q_INVOKABLE void flipGrannyMode();
  Q_INVOKABLE void openPrivacyPolicy() const;
  // The delete row: asks for the confirmation (confirmWanted), unless a
  // deletion runs.
  Q_INVOKABLE void askToDelete();
  // The confirmation's answer: true for "Delete"; false for "Cancel" or a
  // dismissal.
  Q_INVOKABLE void answer(bool confirmed);

  // The deletion itself, for those that wait for it.
  QCoro::Task<> deleteConfirmed();

  bool grannyMode() const { return grannyMode_; }
  // The home's layout as it stands.
  void setGrannyMode(bool on);
  bool mounted() const { return mounted_; }
  bool confirming() const { return confirming_; }
  bool deleting() const { return deleting_; }
  std::optional<QString> error() const;
  QString errorText() const { return error().value_or(QString()); }
  QString versionLine() const;

  QString title() const;
  QString switchText() const;
  QString privacyText() const;
  QString deleteText() const;
  QString deleteSubtitle() const;
  QString confirmTitle() const;
  QString confirmWhat() const;
  QString confirmWhatStays() const;
  QString cancelText() const;
  QString confirmText() const;

 signals:
  void changed();
  void confirmWanted();
  void closeWanted();

 private:
  QCoro::Task<> readBuildInfo(int opening);
  bool current(int opening) const { return mounted_ && opening == opening_; }

  AccountSheetActions actions_;
  bool grannyMode_ = false;
  bool mounted_ = false;
  bool confirming_ = false;
  bool deleting_ = false;
  bool failed_ = false;
  std::optional<BuildInfo> buildInfo_;
  int opening_ = 0;
};

}  // namespace kalo::app
