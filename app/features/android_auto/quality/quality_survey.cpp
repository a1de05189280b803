// Placeholder until the survey lands.
#include "app/features/android_auto/quality/quality_io.h"

namespace kalo::app {

QCoro::Task<SurveySample> QualityIo::survey(std::string, CancelToken) { co_return SurveySample{}; }

}  // namespace kalo::app
