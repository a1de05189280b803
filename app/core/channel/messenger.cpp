/*
 * Routes each host message by channel name to the one handler stored for it, running that handler
 * inside `send`; method-call callbacks are wrapped in a handler that decodes the bytes first.
 */
#include "app/core/channel/messenger.h"

#include <QtGlobal>

namespace kalo::app {

Messenger& Messenger::instance() {
  static Messenger messenger;
  return messenger;
}

void Messenger::setHandler(const QString& channel, Handler handler) {
  if (handler) {
    handlers_.insert(channel, std::move(handler));
  } else {
    handlers_.remove(channel);
  }
}

void Messenger::send(const QString& channel, const QByteArray& message) const {
  const auto found = handlers_.constFind(channel);
  if (found == handlers_.constEnd()) return;
  const Handler handler = *found;  // the handler may replace itself
  handler(message);
}

void Messenger::setMethodCallHandler(const QString& channel, std::function<void(const MethodCall&)> onCall) {
  // An empty callback must be caught before the wrapping: the lambda around it would be a
  // non-empty handler, so the channel would stay registered.
  if (!onCall) {
    setHandler(channel, {});
    return;
  }
  setHandler(channel, [channel, onCall = std::move(onCall)](const QByteArray& message) {
    const std::optional<MethodCall> call = decodeMethodCall(message);
    if (!call) {
      qWarning("A message on %s that is no method call was dropped", qUtf8Printable(channel));
      return;
    }
    onCall(*call);
  });
}

}  // namespace kalo::app
