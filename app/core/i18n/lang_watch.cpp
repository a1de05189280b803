/*
 * Gives QML and C++ the same LangWatch object, whose code is read from the current language at
 * each call.
 */
#include "app/core/i18n/lang_watch.h"

#include "app/core/i18n/app_lang.h"

#include <QQmlEngine>

namespace kalo::app {

LangWatch& LangWatch::instance() {
  static LangWatch* watch = new LangWatch;
  return *watch;
}

LangWatch* LangWatch::create(QQmlEngine*, QJSEngine*) {
  // The engine must not delete the object, as C++ code goes on using it.
  QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
  return &instance();
}

QString LangWatch::code() const { return langCode(currentLang()); }

}  // namespace kalo::app
