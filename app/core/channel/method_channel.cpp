/*
 * Builds the texts of the two channel exceptions and makes each method call on a channel fail.
 */
#include "app/core/channel/method_channel.h"

namespace kalo::app {

MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : message_(QStringLiteral("No implementation found for method ") + method + QStringLiteral(" on channel ") +
               channel),
      what_(message_.toStdString()) {}

// The text is built from the members, since the parameters are already moved from: code E with
// message m gives "PlatformException(E, m)", and without a message "PlatformException(E)".
PlatformException::PlatformException(QString code, std::optional<QString> message)
    : code_(std::move(code)),
      message_(std::move(message)),
      what_((QStringLiteral("PlatformException(") + code_ + (message_ ? QStringLiteral(", ") + *message_ : QString()) +
             QLatin1Char(')'))
                .toStdString()) {}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant) const {
  throw MissingPluginException(method, name_);
  co_return QVariant();
}

}  // namespace kalo::app
