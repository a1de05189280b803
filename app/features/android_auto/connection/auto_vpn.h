#pragma once

// The connection controller, as a stand-in until the real one lands here:
// it keeps the name and interface its callers use and does the least they
// rely on.

#include "app/core/provider/provider_container.h"

#include <QCoroTask>

namespace kalo::app {

// The connection controller's stop.
class AutoVpn {
 public:
  virtual ~AutoVpn() = default;
  virtual QCoro::Task<> stop() { co_return; }
};
extern const Provider<AutoVpn> autoVpnProvider;

}  // namespace kalo::app
