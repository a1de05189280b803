/*
 * Reads one position per call from a Qt positioning source that a stored factory makes afresh. A
 * recent known position is returned at once; otherwise read requests an update and waits on one
 * Completion, which the position signal, the error signal and a timer can each finish. No
 * agreement, no source and refused access all give none, while other failures throw.
 */
#include "app/features/geo/system_geo_source.h"

#include "app/core/async/completion.h"
#include "app/core/test_environment.h"
#include "app/core/time/app_clock.h"

#include <QGeoPositionInfoSource>
#include <QStringList>

#include <memory>
#include <stdexcept>
#include <utility>

namespace kalo::app {
namespace {

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// Qt's position carries neither operator nor transport, so both stay empty.
GeoFix fixOf(const QGeoPositionInfo& info) {
  const QGeoCoordinate at = info.coordinate();
  return GeoFix{at.latitude(), at.longitude(), std::nullopt, std::nullopt};
}

}  // namespace

SystemGeoSource::SystemGeoSource(PositionSources factory) : factory_(std::move(factory)) {}

PositionSources SystemGeoSource::plugin(QString plugin, QVariantMap parameters) {
  // The name and parameters are captured by value, so the factory can be called later and
  // repeatedly. The source has no parent and belongs to the caller.
  return [plugin = std::move(plugin), parameters = std::move(parameters)]() -> QGeoPositionInfoSource* {
    return plugin.isEmpty() ? QGeoPositionInfoSource::createDefaultSource(parameters, nullptr)
                            : QGeoPositionInfoSource::createSource(plugin, parameters, nullptr);
  };
}

PositionSources SystemGeoSource::fromSetting() {
  const QString plugin = qEnvironmentVariable("KALO_GEO_PLUGIN");
  QVariantMap parameters;
  for (const QString& pair : qEnvironmentVariable("KALO_GEO_PARAMETERS").split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    // The first equals sign splits a pair: "a=1; b=x=y;=z" gives a as "1" and b as "x=y", and
    // drops "=z" for its empty name.
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    if (equals > 0) parameters.insert(pair.left(equals).trimmed(), pair.mid(equals + 1).trimmed());
  }
  return SystemGeoSource::plugin(plugin, parameters);
}

QCoro::Task<std::optional<GeoFix>> SystemGeoSource::read(bool agreed) {
  if (!agreed) co_return std::nullopt;  // the platform is not even asked
  // No location service is no permission: nothing to read.
  // The read ends inside the source's own signal: the source goes once
  // that signal has returned.
  std::unique_ptr<QGeoPositionInfoSource, DeleteLater> source(factory_ ? factory_() : nullptr);
  if (!source) co_return std::nullopt;
  AppClock& clock = AppClock::instance();
  const QGeoPositionInfo last = source->lastKnownPosition(false);
  // Without a valid timestamp the position's age is unknown, so a new one is requested.
  if (last.isValid() && last.timestamp().isValid() &&
      clock.nowMs() - last.timestamp().toMSecsSinceEpoch() <
          std::chrono::duration_cast<std::chrono::milliseconds>(kFreshFor).count()) {
    co_return fixOf(last);
  }

  source->setPreferredPositioningMethods(QGeoPositionInfoSource::NonSatellitePositioningMethods);
  Completion ended;
  std::optional<QGeoPositionInfo> fix;
  std::optional<QString> failure;
  // The lambdas refer to locals of this frame. `ended` is their context object, so the connections
  // go with it. The first valid position is kept.
  QObject::connect(source.get(), &QGeoPositionInfoSource::positionUpdated, &ended, [&](const QGeoPositionInfo& info) {
    if (!fix && info.isValid()) fix = info;
    ended.finish();
  });
  bool refused = false;
  QObject::connect(source.get(), &QGeoPositionInfoSource::errorOccurred, &ended,
                   [&](QGeoPositionInfoSource::Error error) {
                     refused = error == QGeoPositionInfoSource::AccessError;
                     failure = QStringLiteral("the location service failed (%1)").arg(int(error));
                     ended.finish();
                   });
  // Ends the wait even if the source sends neither a position nor an error.
  clock.singleShot(kOverallLimit, &ended, [&] {
    failure = QStringLiteral("no position within %1 s").arg(kOverallLimit.count());
    ended.finish();
  });
  // Requested only after the handlers are connected, so an answer given during this call is not
  // missed.
  source->requestUpdate(int(std::chrono::duration_cast<std::chrono::milliseconds>(kFixLimit).count()));
  co_await ended;
  // A position wins over an error or timeout recorded in the same wait.
  if (fix) co_return fixOf(*fix);
  if (refused) co_return std::nullopt;  // not granted: no report, nothing to tell
  throw std::runtime_error(failure.value_or(QStringLiteral("no position")).toStdString());
}

QCoro::Task<> SystemGeoSource::request() { co_return; }

// Always "unknown", so askOnce can show its dialog; request then has nothing to ask.
QCoro::Task<QString> SystemGeoSource::state(bool) { co_return QStringLiteral("unknown"); }

std::unique_ptr<GeoSource> GeoSource::platform() {
  if (inTestEnvironment()) return nullptr;
  // The host's geolocation plug-in, when it registered one.
  return std::make_unique<SystemGeoSource>(ShellRegistry::instance().positions);
}

}  // namespace kalo::app
