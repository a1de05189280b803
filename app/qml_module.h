#pragma once

#include <QString>
#include <QUrl>

namespace kalo::app {

// The app's views form one QML module. Its files sit in the resources under
// the module's path, flat, whatever feature folder they come from.
inline constexpr char kQmlModuleUri[] = "Kalo.App";

// The file of the module's view `name`, such as "Main".
inline QUrl qmlViewUrl(const QString& name) {
  return QUrl(QStringLiteral("qrc:/Kalo/App/") + name + QStringLiteral(".qml"));
}

}  // namespace kalo::app
