#pragma once

#include "app/core/json/json_values.h"
#include "app/features/android_auto/load/load_outcome.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// What a new profile asks of load learning: the learned load hints and the
// service's probe hints for its routes, each in request form (by route id).
class LoadHintSource {
 public:
  virtual ~LoadHintSource() = default;
  // At most 4 load hints: {revision, networkContext, routeId, until, bps,
  // direction}.
  virtual QCoro::Task<std::vector<Json>> profile(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                                 std::optional<std::string> ticket) = 0;
  // Probe hints: {fromId, routeId, revision, until, direction, network}.
  virtual QCoro::Task<std::vector<Json>> globalHints(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                                     std::optional<std::string> ticket) = 0;
};

}  // namespace kalo::app
