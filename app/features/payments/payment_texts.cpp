/*
 * Looks the renew label up anew at each read and repeats the language watcher's change signal as
 * its own, so that QML bindings read it again.
 */
#include "app/features/payments/payment_texts.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"

namespace kalo::app {

PaymentTexts::PaymentTexts(QObject* parent) : QObject(parent) {
  connect(&LangWatch::instance(), &LangWatch::changed, this, &PaymentTexts::changed);
}

QString PaymentTexts::renew() const {
  return kalo::app::tr(QStringLiteral("Продлить подписку"), QStringLiteral("Renew subscription"),
                       QStringLiteral("续订"));
}

}  // namespace kalo::app
