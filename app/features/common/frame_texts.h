#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kalo::app {

// The texts of the screens' frame pieces, in the current language.
class FrameTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString account READ account NOTIFY changed)
  Q_PROPERTY(QString settings READ settings NOTIFY changed)
  Q_PROPERTY(QString close READ close NOTIFY changed)

 public:
  explicit FrameTexts(QObject* parent = nullptr);
  QString account() const;   // the account button's tooltip
  QString settings() const;  // the same in the simplified layout
  QString close() const;     // a sheet's close control

 signals:
  void changed();
};

}  // namespace kalo::app
