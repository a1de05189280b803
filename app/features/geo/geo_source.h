#pragma once

// Where the geo report's position comes from.

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace kalo::app {

// One location fix: degrees, and the cellular operator's numeric code and
// the link's transport where the platform knows them.
struct GeoFix {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<QString> networkOperator;
  std::optional<QString> transport;
};

class GeoSource {
 public:
  virtual ~GeoSource() = default;
  // The fix, or none; with `agreed` false the platform is not asked.
  virtual QCoro::Task<std::optional<GeoFix>> read(bool agreed) = 0;
  // Asks the platform for the location permission.
  virtual QCoro::Task<> request() = 0;
  // The permission word: "unknown" (the app may ask), "unavailable"
  // (location is not available now), any other: do not ask.
  virtual QCoro::Task<QString> state(bool agreed) = 0;

  // The desktop's source (over the host's geolocation plug-in); none in
  // the test environment.
  static std::unique_ptr<GeoSource> platform();
};

}  // namespace kalo::app
