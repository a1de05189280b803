#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

class QJSEngine;
class QQmlEngine;

namespace kalo::app {

// The desktop's accessibility setting that turns animations off. Every
// moving part of the screens reads it (QML: `ReducedMotion.on`): while it is
// on, entrances, size changes, sheet slides, press scaling and the connect
// button's motion take no time. Off until the desktop says otherwise, and
// off where no desktop answers.
class ReducedMotion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool on READ on NOTIFY changed)

 public:
  // The desktop settings portal and the two keys it is read from.
  static constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
  static constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
  static constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
  static constexpr char kAppearance[] = "org.freedesktop.appearance";
  static constexpr char kReducedMotionKey[] = "reduced-motion";  // 1: reduced
  static constexpr char kGnomeInterface[] = "org.gnome.desktop.interface";
  static constexpr char kEnableAnimationsKey[] = "enable-animations";  // false: reduced

  // Tests make their own; the views get `instance` (Qt 6.4 would build the
  // views a new one of their own if this could be called without arguments).
  explicit ReducedMotion(QObject* parent) : QObject(parent) {}
  // The process's one.
  static ReducedMotion& instance();
  static ReducedMotion* create(QQmlEngine*, QJSEngine*);

  bool on() const { return on_; }
  void set(bool on);

  // Reads the setting from the desktop's settings portal on `bus` without
  // waiting for the answer, and follows its changes from then on. The
  // appearance key wins; without it the GNOME animations switch counts.
  void followDesktop(const QDBusConnection& bus);

  // What the two keys, as far as the desktop has them, mean together.
  static bool fromSettings(std::optional<unsigned> reducedMotion, std::optional<bool> enableAnimations);

 signals:
  void changed();

 private slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void read(const QDBusConnection& bus, const char* group, const char* key);
  void take(const QString& group, const QString& key, const QVariant& value);

  bool on_ = false;
  std::optional<unsigned> reducedMotion_;
  std::optional<bool> enableAnimations_;
};

}  // namespace kalo::app
