#pragma once

// The geo report, as a stand-in until the real one lands here: it keeps the
// name and interface its callers use and does the least they rely on.

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QObject>

namespace kalo::app {

// With the user's one-time consent, tells the service once a day where,
// coarsely, the app is used.
class GeoReport {
 public:
  virtual ~GeoReport() = default;
  // Settles the consent question once per installation; `context` is the
  // screen that asks. Never fails.
  virtual QCoro::Task<> askOnce(QObject* context);
  // The day's report, when agreed and not yet sent. Never fails.
  virtual QCoro::Task<> reportDaily(AuthAuthenticated session);
};
extern const Provider<GeoReport> geoReportProvider;

}  // namespace kalo::app
