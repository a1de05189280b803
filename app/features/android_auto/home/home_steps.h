#pragma once

// Small steps the home's operations share.

#include "app/features/android_auto/routes/route_containers.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace kalo::app {

// The same connection of the service: its ticket, container and making.
bool sameConnection(const ContainerConnection& a, const ContainerConnection& b);
// One of the connection's tags stands for route `routeId`.
bool carriesRoute(const ContainerConnection& connection, const std::string& routeId);
// The model still serves account `accountId` on network generation
// `generation`.
inline bool onNetwork(const RouteContainers& model, std::int64_t accountId, std::int64_t generation) {
  return !model.disposed() && model.accountId() == accountId && model.networkGeneration() == generation;
}
// The service refused the account: an AutoAccessError (or its subclass
// ContainerRoutesUnavailable) or TelegramLoginRequired.
bool isRefusal(const std::exception_ptr& error);
// The service's refusal as the error it stands for.
std::exception_ptr refusalError(const ContainerRefusal& refusal);
// Logs that `what` failed with `error`, for an operation that never fails.
void warnFailure(const char* what, const std::exception_ptr& error);
// The wait before the next renewal after `failures` failed ones in a row:
// 1, 2, 4, 8, then 15 minutes.
std::chrono::minutes renewalBackoff(int failures);

}  // namespace kalo::app
