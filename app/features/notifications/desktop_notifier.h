#pragma once

// The desktop's notification service as the notification centre uses it:
// started once, then toasts shown by our own ids, their clicks coming back
// as the payloads we gave them.

#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;

  // Starts the plug-in; from then on a click on one of our toasts calls
  // `onClick` with that toast's payload, on the event loop. Throws when no
  // notification service answers.
  virtual QCoro::Task<> start(std::function<void(QString payload)> onClick) = 0;
  // Shows the toast `id` (replacing the one shown before under that id)
  // with a plain title and body. Throws when it cannot be shown.
  virtual QCoro::Task<> show(int id, QString title, QString body, QString payload) = 0;
  // The payload of the toast whose click launched this process, if one did.
  virtual QCoro::Task<std::optional<QString>> launchPayload() = 0;
};

// The session bus's notification service (org.freedesktop.Notifications),
// reached through a connection of its own to the bus at `address`. Each of
// its calls ends with an error when the service has not answered within
// `callLimit`.
std::unique_ptr<DesktopNotifier> makeDbusNotifier(QString address,
                                                  std::chrono::milliseconds callLimit = std::chrono::seconds(5));

// The app's plug-in: the session bus of DBUS_SESSION_BUS_ADDRESS.
extern const Provider<DesktopNotifier> desktopNotifierProvider;

}  // namespace kalo::app
