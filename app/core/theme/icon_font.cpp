/*
 * Registers the icon font with Qt's font database once per process and hands out the family name
 * kept from that first call.
 */
#include "app/core/theme/icon_font.h"

#include <QFontDatabase>
#include <QStringList>

namespace kalo::app {

QString iconFontFamily() {
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontPath));
    // An id of -1 means the font failed to load; the list then stays empty and the fallback name
    // is used.
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      qWarning("The icon font %s could not be loaded", kIconFontPath);
      return QStringLiteral("FontAwesome");
    }
    return families.front();
  }();
  return family;
}

}  // namespace kalo::app
