#pragma once

#include <QCoroTask>

namespace kalo::app {

// The fallback service tunnel, as a stand-in until the tunnel itself lands
// here: there is none yet, so every step is done at once. It keeps the name
// and interface its callers use.
class ServiceTunnel {
 public:
  virtual ~ServiceTunnel() = default;
  static ServiceTunnel& instance();
  virtual QCoro::Task<> ensureStarted() { co_return; }
  virtual QCoro::Task<> resume() { co_return; }
  virtual QCoro::Task<> stop() { co_return; }
};

}  // namespace kalo::app
