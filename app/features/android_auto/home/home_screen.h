#pragma once

// The signed-in home's view model, as a stand-in until the home screen
// lands here: one per account, carrying the account id it was made for.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kalo::app {

class HomeScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the session gate for the signed-in account")
  Q_PROPERTY(QString accountLabel READ accountLabel CONSTANT)
 public:
  explicit HomeScreen(qint64 accountId) : accountId_(accountId) {}
  qint64 accountId() const { return accountId_; }
  QString accountLabel() const { return QString::number(accountId_); }  // the id as the view shows it

 private:
  qint64 accountId_;
};

}  // namespace kalo::app
