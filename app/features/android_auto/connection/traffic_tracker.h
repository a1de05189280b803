#pragma once

#include "app/core/json/json_values.h"
#include "app/features/android_auto/connection/route_directory.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// One mark of the traffic chart.
struct TrafficPoint {
  QDateTime time;  // local time
  bool operator==(const TrafficPoint&) const = default;
};

// What the home screen shows of the live traffic: the chart's points and
// the route that carries the traffic.
struct TrafficView {
  std::optional<std::string> activeTag;  // the one route that carried new traffic
  std::vector<TrafficPoint> points;      // oldest first
  std::optional<RouteDisplay> route;     // the active route's display
  bool severalRoutes = false;            // two or more routes carried new traffic

  // The one empty view: no points, no route.
  static const std::shared_ptr<const TrafficView>& empty();
  bool operator==(const TrafficView&) const = default;
};

// Turns the engine's statistics, sample after sample, into the traffic view.
// The clock times are the home screen's monotonic milliseconds; the local
// time places the chart's points.
class TrafficTracker {
 public:
  // At most this many points of the app's own, over this span.
  static constexpr std::size_t kMaxForegroundPoints = 64;
  static constexpr std::int64_t kChartSpanMs = 60'000;

  // The view after this sample, which also becomes `view()`; the same view
  // object when the sample repeats the last one at no later clock time. No
  // statistics (nullptr) or an invalid sample clears the tracker.
  std::shared_ptr<const TrafficView> update(const Json* stats, const RouteDirectory& directory, std::int64_t nowMs,
                                            const QDateTime& time);
  // Records the exit country of a route tag until the next sample of
  // another epoch, route revision or directory, or a reset.
  void observed(const std::string& tag, const QString& country);
  // Clears the counters and the chart. With keepRoute the route display,
  // the active tag, the several-routes flag and the countries stay.
  void reset(bool keepRoute = false);

  const std::shared_ptr<const TrafficView>& view() const { return view_; }
  // The engine epoch of the last sample; none after a reset.
  const std::optional<std::string>& epoch() const { return epoch_; }

 private:
  // What identifies a sample: its epoch, its route revision (as the frame
  // carries it) and the revision of the directory it was read with.
  struct Record {
    std::string epoch;
    Json routeRevision;
    std::optional<std::string> directoryRevision;
    bool operator==(const Record&) const = default;
  };

  std::shared_ptr<const TrafficView> noSample(const RouteDirectory& directory);
  std::vector<TrafficPoint> foregroundPoints(bool keep, const QDateTime& time) const;

  std::map<std::string, std::int64_t> bytes_;
  std::optional<std::string> epoch_;
  std::map<std::string, QString> countries_;
  std::optional<std::int64_t> rx_;
  std::optional<std::int64_t> tx_;
  std::optional<std::int64_t> at_;
  std::optional<Record> record_;
  std::shared_ptr<const TrafficView> view_ = TrafficView::empty();
};

// The chart points of the engine's own history, or none when the
// statistics carry no usable history.
std::optional<std::vector<TrafficPoint>> engineHistoryPoints(const Json& stats, const QDateTime& time);

}  // namespace kalo::app
