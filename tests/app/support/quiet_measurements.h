#pragma once

// Route quality measurement that never finds a link, for tests of the
// app's root: it runs its ticks and sends nothing.
#include "app/core/api/app_api_client.h"
#include "app/core/provider/provider_container.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/quality/adaptive_measurements.h"

#include <memory>

namespace kalo::app::testing {

inline void quietMeasurements(ProviderContainer& providers) {
  providers.override(adaptiveProvider, [](ProviderContainer& container) {
    QualityIoOptions options;
    options.qualityLookup = []() -> QCoro::Task<QualityLink> { co_return QualityLink::failure(); };
    options.containerLookup = options.qualityLookup;
    return std::make_unique<AdaptiveMeasurements>(std::make_unique<QualityIo>(
        container.read(appApiClientProvider), [] { return std::shared_ptr<Preferences>(); }, std::move(options)));
  });
}

}  // namespace kalo::app::testing
