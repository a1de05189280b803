#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kalo::app {

// A top bar at least this wide holds flags, update notice and actions in
// one row; a narrower one puts the update notice in a second row.
inline constexpr double kTopBarOneRowWidth = 480;

bool topBarInOneRow(double width);

// The maker's one-line notice in the footer of every screen (a build
// setting).
QString makerNotice();

// The frame's rules for the views.
class FrameRule : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString makerNotice READ makerNotice CONSTANT)
 public:
  using QObject::QObject;
  Q_INVOKABLE bool topBarInOneRow(double width) const { return kalo::app::topBarInOneRow(width); }
  QString makerNotice() const { return kalo::app::makerNotice(); }
};

}  // namespace kalo::app
