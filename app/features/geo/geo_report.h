#pragma once

// With the user's one-time consent, tells the service once a day where,
// coarsely, the app is used: country, region and nearest city worked out
// offline from a position, the cellular operator where known, and the
// kind of network link. Never coordinates.

#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/features/geo/geo_source.h"
#include "app/features/geo/region_map.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class ApiClient;
class Preferences;

// The consent dialog's texts, for its view.
class GeoRationaleTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString why READ why NOTIFY changed)
  Q_PROPERTY(QString kept READ kept NOTIFY changed)
  Q_PROPERTY(QString notNow READ notNow NOTIFY changed)
  Q_PROPERTY(QString allow READ allow NOTIFY changed)

 public:
  explicit GeoRationaleTexts(QObject* parent = nullptr);
  static QString title();
  static QString why();
  static QString kept();
  static QString notNow();
  static QString allow();

 signals:
  void changed();
};

// Shows the consent dialog over the window of `context`: true for "Allow",
// false for "Not now", none when dismissed or without a window.
using GeoRationaleAsker = std::function<QCoro::Task<std::optional<bool>>(QObject* context)>;
QCoro::Task<std::optional<bool>> askGeoRationale(QObject* context);

struct GeoReportParts {
  ApiClient* client = nullptr;
  std::unique_ptr<GeoSource> source;  // none: no dialog, no report
  std::function<QCoro::Task<RegionMap>()> loadMap;
  std::function<std::shared_ptr<Preferences>()> preferences;
  // The transport word of the current link: "wifi", "cellular",
  // "ethernet" or "other".
  std::function<QCoro::Task<QString>()> linkTransport;
  GeoRationaleAsker askRationale = askGeoRationale;
};

class GeoReport {
 public:
  static constexpr char kAskedKey[] = "geo_asked_v1";
  static constexpr char kAgreedKey[] = "geo_agreed_v1";
  static constexpr char kSentKey[] = "geo_sent_v1";

  explicit GeoReport(GeoReportParts parts);
  virtual ~GeoReport();

  // Settles the consent question once per installation; `context` is the
  // screen that asks. Never fails.
  virtual QCoro::Task<> askOnce(QObject* context);
  // The day's report, when agreed and not yet sent for this account on
  // this UTC day. Never fails.
  virtual QCoro::Task<> reportDaily(AuthAuthenticated session);

  // The body worth sending from the five raw fields ("transport", "cc",
  // "region", "city", "operator"), or none when only the transport is left.
  static std::optional<Json> geoBody(const Json& raw);

  bool busy() const { return busy_; }

 protected:
  // For fakes that override both calls.
  GeoReport();

 private:
  QCoro::Task<> report(AuthAuthenticated session, std::weak_ptr<int> life);

  GeoReportParts parts_;
  bool busy_ = false;
  // Expires with the report: a wait that ends after the app's end (a fix,
  // the POST cut short by the client's close) touches nothing of it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};
// The app's parts of a report over `source`: the app's API client, the
// shipped region map, the app's preferences and the network link's
// transport.
GeoReportParts appGeoReportParts(ProviderContainer& container, std::unique_ptr<GeoSource> source);
std::unique_ptr<GeoReport> makeGeoReport(ProviderContainer& container, std::unique_ptr<GeoSource> source);
// With GeoSource::platform's source.
extern const Provider<GeoReport> geoReportProvider;

}  // namespace kalo::app
