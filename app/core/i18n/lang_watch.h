#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace kalo::app {

// The current interface language as something views and small view models
// of no screen can follow (QML: `LangWatch.code`): it changes with every
// change of the current language, so texts read again through it follow.
class LangWatch : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString code READ code NOTIFY changed)

 public:
  static LangWatch& instance();
  static LangWatch* create(QQmlEngine*, QJSEngine*);

  QString code() const;

 signals:
  void changed();

 private:
  using QObject::QObject;
};

}  // namespace kalo::app
