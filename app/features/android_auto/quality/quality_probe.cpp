// Placeholder until the probe lands.
#include "app/features/android_auto/quality/quality_io.h"

namespace kalo::app {

struct QualityIo::ProbeSlot {};

QCoro::Task<std::vector<Json>> QualityIo::probeCandidate(std::string, std::string, bool) {
  co_return std::vector<Json>{};
}

void QualityIo::cancelProbes() { cancelled_ = true; }

}  // namespace kalo::app
