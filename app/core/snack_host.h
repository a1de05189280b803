#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace kalo::app {

// The one place for transient messages ("Error code copied", a link that
// could not be opened): whoever has one posts it here, and the app root's
// snack bar shows it for a few seconds. A message is not queued: a newer
// one replaces what is on show.
class SnackHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // No default argument: QML then makes its singleton through `create`.
  explicit SnackHost(QObject* parent) : QObject(parent) {}
  // The process's one.
  static SnackHost& instance();
  static SnackHost* create(QQmlEngine*, QJSEngine*);

  // Shows `text`; an empty text shows nothing.
  void show(const QString& text);

 signals:
  void shown(const QString& text);
};

}  // namespace kalo::app
