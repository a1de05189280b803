/*
 * Builds the privacy link and the subscription text from the language current at each call, so a
 * caller that keeps a result must ask again after a language change.
 */
#include "app/core/brand/brand.h"

#include "app/core/i18n/app_lang.h"

#include "common/service_hosts.h"

namespace kalo::app {

QString Brand::privacyPolicy() {
  const QString host = QString::fromLatin1(hosts::kWebHost.data(), qsizetype(hosts::kWebHost.size()));
  return QStringLiteral("https://") + host + QStringLiteral("/privacy/#") +
         (currentLang() == AppLang::ru ? QStringLiteral("ru") : QStringLiteral("en"));
}

QString Brand::inactiveSubscription() {
  return tr(QStringLiteral("Подписка неактивна."), QStringLiteral("Your subscription is inactive."),
            QStringLiteral("订阅未激活。"));
}

}  // namespace kalo::app
