#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kalo::app {

// The texts of the payment views, in the current language (QML: the
// singleton `PaymentTexts`).
class PaymentTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString renew READ renew NOTIFY changed)

 public:
  explicit PaymentTexts(QObject* parent = nullptr);
  // The renew button's label: "Renew subscription".
  QString renew() const;

 signals:
  void changed();
};

}  // namespace kalo::app
