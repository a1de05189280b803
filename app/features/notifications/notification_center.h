#pragma once

// The notification centre, as a stand-in until the real one lands here: it
// keeps the name and interface its callers use and does the least they rely
// on.

#include "app/core/provider/provider_container.h"

#include <QCoroTask>

namespace kalo::app {

// The notification centre's detach.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual QCoro::Task<> detach() { co_return; }
};
extern const Provider<NotificationCenter> notificationCenterProvider;

}  // namespace kalo::app
