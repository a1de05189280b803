#pragma once

// The channel layer between the host and the app: one handler per channel
// name for the messages the host sends. A message on a channel without a
// handler is dropped.

#include "app/core/channel/method_codec.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

namespace kalo::app {

class Messenger {
 public:
  using Handler = std::function<void(const QByteArray& message)>;

  // The process's messenger, the one the host sends on.
  static Messenger& instance();

  // `handler` takes every later message on `channel`; an empty one removes
  // the channel's handler.
  void setHandler(const QString& channel, Handler handler);
  bool hasHandler(const QString& channel) const { return handlers_.contains(channel); }

  // Hands `message` to the channel's handler, if any. No reply is given.
  void send(const QString& channel, const QByteArray& message) const;

  // Installs a handler of method calls on `channel`: each message that
  // decodes as a call goes to `onCall`; one that does not is dropped.
  void setMethodCallHandler(const QString& channel, std::function<void(const MethodCall&)> onCall);

 private:
  QHash<QString, Handler> handlers_;
};

}  // namespace kalo::app
