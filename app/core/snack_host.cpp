/*
 * Gives C++ and QML the same lazily made message object.
 */
#include "app/core/snack_host.h"

#include <QQmlEngine>

namespace kalo::app {

SnackHost& SnackHost::instance() {
  static SnackHost* const host = new SnackHost(nullptr);  // lives as long as the process
  return *host;
}

SnackHost* SnackHost::create(QQmlEngine*, QJSEngine*) {
  // CppOwnership keeps the engine from deleting an object that C++ callers still reach through
  // instance().
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

void SnackHost::show(const QString& text) {
  if (!text.isEmpty()) emit shown(text);
}

}  // namespace kalo::app
