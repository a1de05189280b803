#include "app/features/geo/geo_report.h"

namespace kalo::app {

QCoro::Task<> GeoReport::askOnce(QObject*) { co_return; }

QCoro::Task<> GeoReport::reportDaily(AuthAuthenticated) { co_return; }

const Provider<GeoReport> geoReportProvider{[](ProviderContainer&) { return std::make_unique<GeoReport>(); },
                                            "geoReportProvider"};

}  // namespace kalo::app
