#include "app/core/app_info.h"

#include <QDir>
#include <QStandardPaths>

namespace kalo::app {

QString AppInfo::company() { return QStringLiteral(KALO_APP_COMPANY); }
QString AppInfo::product() { return QStringLiteral(KALO_APP_PRODUCT); }
QString AppInfo::productVersion() { return QStringLiteral(KALO_APP_PRODUCT_VERSION); }

QString AppInfo::version() { return productVersion().section(QLatin1Char('+'), 0, 0); }

QString AppInfo::build() { return productVersion().section(QLatin1Char('+'), 1, 1); }

QString AppInfo::dataFolder() {
  // The generic data location (XDG data home here) with company and product
  // below it, as the design's per-user application-support folder.
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return QDir(base).filePath(company() + QLatin1Char('/') + product());
}

}  // namespace kalo::app
