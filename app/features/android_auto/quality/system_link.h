#pragma once

#include "app/features/android_auto/quality/quality_values.h"

#include <QCoroTask>

namespace kalo::app {

enum class SystemLinkKind {
  quality,    // the one link with a default route, a hardware one
  container,  // the hardware link whose default route has the lowest metric, with its name
};

// The machine's current link as the system's network tables show it; the
// failure link when none is chosen. Throws when the tables cannot be read.
QCoro::Task<QualityLink> systemLink(SystemLinkKind kind);

}  // namespace kalo::app
