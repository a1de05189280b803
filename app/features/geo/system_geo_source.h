#pragma once

// The geo report's position from the desktop's location service through
// Qt Positioning: the last known position while it is under 6 hours old,
// else one low-accuracy fix within 20 s, 25 s in all on the app's clock.

#include "app/core/shell/shell_plugins.h"
#include "app/features/geo/geo_source.h"

#include <QString>
#include <QVariantMap>

#include <chrono>

namespace kalo::app {

class SystemGeoSource : public GeoSource {
 public:
  static constexpr std::chrono::hours kFreshFor{6};
  static constexpr std::chrono::seconds kFixLimit{20};
  static constexpr std::chrono::seconds kOverallLimit{25};

  // Over the sources `factory` makes; none made, or no factory, is no
  // location service and so no permission.
  explicit SystemGeoSource(PositionSources factory);

  // The sources of Qt Positioning's plug-in `plugin` with `parameters`;
  // an empty name takes the system's default source.
  static PositionSources plugin(QString plugin, QVariantMap parameters);
  // The setting of the running app: the plug-in named by KALO_GEO_PLUGIN
  // with the parameters of KALO_GEO_PARAMETERS ("key=value;key=value"),
  // else the system's default.
  static PositionSources fromSetting();

  QCoro::Task<std::optional<GeoFix>> read(bool agreed) override;
  // Nothing to ask on this platform: a source that exists may be read.
  QCoro::Task<> request() override;
  QCoro::Task<QString> state(bool agreed) override;

 private:
  PositionSources factory_;
};

}  // namespace kalo::app
