#pragma once

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>

namespace kalo::app {

// What the Auto profile client asks of the route quality measurement: the
// route it prefers for the next connection, and each profile received.
class RouteMeasurements {
 public:
  virtual ~RouteMeasurements() = default;
  // The preferred route id for the account, or none. Never fails.
  virtual QCoro::Task<std::optional<std::string>> preferred(std::int64_t accountId) = 0;
  // The service's profile text for the account, as received.
  virtual void profile(std::int64_t accountId, const std::string& text) = 0;
};

}  // namespace kalo::app
