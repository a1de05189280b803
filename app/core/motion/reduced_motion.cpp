/*
 * Keeps one on/off answer drawn from two desktop settings. followDesktop() subscribes to changes
 * and asks for both current values without blocking; replies and change signals both end in
 * take(), which unwraps the value, stores it for its key and works out the answer again through
 * fromSettings(). Each key is remembered separately, so the replies may arrive in either order,
 * and changed is emitted only when the answer flips.
 */
#include "app/core/motion/reduced_motion.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QQmlEngine>

namespace kalo::app {

namespace {

// The portal wraps each value in one variant, older ones in two.
QVariant unwrapped(QVariant value) {
  // Loops until no wrapper is left, so one layer or two give the same plain value.
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

ReducedMotion& ReducedMotion::instance() {
  static ReducedMotion* const motion = new ReducedMotion(nullptr);  // lives as long as the process
  return *motion;
}

ReducedMotion* ReducedMotion::create(QQmlEngine*, QJSEngine*) {
  // Without this the engine could delete an object that the C++ side still uses.
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

void ReducedMotion::set(bool on) {
  if (on == on_) return;
  on_ = on;
  emit changed();
}

bool ReducedMotion::fromSettings(std::optional<unsigned> reducedMotion, std::optional<bool> enableAnimations) {
  // An appearance value decides alone: 0 gives false even when the GNOME animations are switched
  // off.
  if (reducedMotion) return *reducedMotion == 1;
  if (enableAnimations) return !*enableAnimations;
  return false;
}

void ReducedMotion::followDesktop(const QDBusConnection& bus) {
  if (!bus.isConnected()) return;
  // The bus delivers the signal by the slot's type names: the value's type
  // must be known by name before the first change comes.
  qRegisterMetaType<QDBusVariant>();
  // Subscribing comes before the reads, so that a change made between them is not missed.
  QDBusConnection(bus).connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                               QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                               SLOT(settingChanged(QString, QString, QDBusVariant)));
  read(bus, kAppearance, kReducedMotionKey);
  read(bus, kGnomeInterface, kEnableAnimationsKey);
}

void ReducedMotion::read(const QDBusConnection& bus, const char* group, const char* key) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(group) << QString::fromLatin1(key);
  // The watcher is freed once its reply is handled, or with this object if that goes first.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, group = QString::fromLatin1(group), key = QString::fromLatin1(key)](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *done;
            if (!reply.isError()) take(group, key, reply.value().variant());  // no portal or no key: unchanged
          });
}

void ReducedMotion::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  take(group, key, value.variant());
}

void ReducedMotion::take(const QString& group, const QString& key, const QVariant& wrapped) {
  const QVariant value = unwrapped(wrapped);
  if (group == QLatin1String(kAppearance) && key == QLatin1String(kReducedMotionKey)) {
    const int type = value.metaType().id();
    // A value of another type is ignored, and the last usable one stays.
    if (type == QMetaType::UInt || type == QMetaType::Int) reducedMotion_ = value.toUInt();
  } else if (group == QLatin1String(kGnomeInterface) && key == QLatin1String(kEnableAnimationsKey)) {
    if (value.metaType() == QMetaType::fromType<bool>()) enableAnimations_ = value.toBool();
  } else {
    // The signal also comes for settings that have no part in this.
    return;
  }
  set(fromSettings(reducedMotion_, enableAnimations_));
}

}  // namespace kalo::app
