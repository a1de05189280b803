#pragma once

// What the notification settings sheet shows and does: the service's notice
// switches of the signed-in account, stored the moment one is flipped, the
// desktop permission with its "Allow notifications", and the sheet's texts
// in the current language.

#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/texts_model.h"
#include "app/core/model/auth_state.h"
#include "app/features/notifications/notifications_api.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace kalo::app {

class NotificationCenter;

// A listed switch: its key and what the sheet calls it.
struct NoticeSwitchLabel {
  QString key;
  QString title;
  QString subtitle;
  bool operator==(const NoticeSwitchLabel&) const = default;
};

// The sheet's state lives from one opening to its closing: `open` starts
// afresh and loads, and once the sheet is closed whatever is still under
// way changes nothing here.
class NotificationSettingsModel : public TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home's view model")
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString hint READ hint NOTIFY textsChanged)
  Q_PROPERTY(QString allowText READ allowText NOTIFY textsChanged)
  Q_PROPERTY(QString footnote READ footnote NOTIFY textsChanged)
  // The listed switches' keys; it changes only when the set of keys does.
  Q_PROPERTY(QStringList keys READ keys NOTIFY keysChanged)
  // Key to title, and key to subtitle, of the listed switches.
  Q_PROPERTY(QVariantMap titles READ titles NOTIFY textsChanged)
  Q_PROPERTY(QVariantMap subtitles READ subtitles NOTIFY textsChanged)
  // Key to the switch's value as shown.
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool showsHint READ showsHint NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  explicit NotificationSettingsModel(ProviderContainer& providers, QObject* parent = nullptr);

  // The sheet appeared: a fresh state, then the load.
  Q_INVOKABLE void open();
  // The sheet went: nothing under way changes the state any more.
  Q_INVOKABLE void close();
  // A flip of switch `key` to `value`, stored at once.
  Q_INVOKABLE void toggle(const QString& key, bool value);
  // "Allow notifications".
  Q_INVOKABLE void allow();

  // The steps themselves, for those that wait for them.
  QCoro::Task<> load();
  QCoro::Task<> toggleSwitch(QString key, bool value);
  QCoro::Task<> allowNotifications();

  bool shown() const { return shown_; }
  const std::optional<NoticeSwitches>& switches() const { return switches_; }
  const QString& permission() const { return permission_; }
  std::optional<QString> error() const;
  bool busy() const { return busy_; }

  // The switches the loaded map holds, in the sheet's order, with their
  // titles and subtitles; none before a load.
  std::vector<NoticeSwitchLabel> labels() const;
  // What the sheet calls switch `key`; none for a key it does not list.
  static std::optional<NoticeSwitchLabel> labelOf(const QString& key);

  QString title() const;
  QString hint() const;
  QString allowText() const;
  QString footnote() const;
  QStringList keys() const;
  QVariantMap titles() const;
  QVariantMap subtitles() const;
  QVariantMap values() const;
  bool loaded() const { return switches_.has_value(); }
  bool loading() const { return !switches_ && !error_; }
  bool showsHint() const { return permission_ != QLatin1String(kGranted); }
  QString errorText() const { return error().value_or(QString()); }

  static constexpr char kGranted[] = "granted";
  static constexpr char kUnknown[] = "unknown";

 signals:
  void changed();
  void keysChanged();

 private:
  std::optional<AuthAuthenticated> session() const;
  NotificationCenter& center() const;
  // Whether the opening that `round` belongs to is still on screen.
  bool current(int round) const { return shown_ && round == round_; }
  void setSwitches(std::optional<NoticeSwitches> switches);

  ProviderContainer& providers_;
  std::optional<NoticeSwitches> switches_;
  QString permission_ = QString::fromLatin1(kUnknown);
  std::optional<Wording> error_;  // kept as its wordings: it follows the language
  bool busy_ = false;
  bool shown_ = false;
  int round_ = 0;  // one per opening and closing
};

}  // namespace kalo::app
