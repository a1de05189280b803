/*
 * Turns running byte counters into chart points and the route now in use. Each sample goes through
 * update(), which compares it with the totals, per-route bytes and identity stored from the sample
 * before; a route counts as active when its total grew in between. A first sample therefore finds
 * no growth and only sets the baseline. Points come from the engine's history when that is valid,
 * else from marks collected here. A published view is not altered: a change puts another object in
 * view_, so earlier holders keep what they had.
 */
#include "app/features/android_auto/connection/traffic_tracker.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/country_names.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kalo::app {

namespace {

constexpr std::size_t kMaxHistoryRows = 61;
constexpr std::int64_t kHistorySpanMs = 61'000;
constexpr std::int64_t kHistoryGapMs = 3'000;  // a last row older than this gets a point for now
constexpr std::int64_t kRecentMs = 5'000;      // the chart goes on across samples this close

// A count of 0 or more, or none.
std::optional<std::int64_t> countMember(const Json& object, std::string_view key) {
  std::optional<std::int64_t> n = integerMember(object, key);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Both arguments must be 0 or more, as countMember ensures; a negative b would overflow the
// subtraction. A sum past the limit stays at the limit instead of wrapping to a negative total.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

bool isCountryCode(const QString& text) {
  return text.size() == 2 && text[0] >= QLatin1Char('A') && text[0] <= QLatin1Char('Z') &&
         text[1] >= QLatin1Char('A') && text[1] <= QLatin1Char('Z');
}

}  // namespace

const std::shared_ptr<const TrafficView>& TrafficView::empty() {
  static const std::shared_ptr<const TrafficView> view = std::make_shared<const TrafficView>();
  return view;
}

std::optional<std::vector<TrafficPoint>> engineHistoryPoints(const Json& stats, const QDateTime& time) {
  std::optional<std::int64_t> sampled = countMember(stats, "sampledMs");
  const Json* history = member(stats, "history");
  if (!sampled || history == nullptr || !history->is_array() || history->empty() || history->size() > kMaxHistoryRows) {
    return std::nullopt;
  }

  std::vector<TrafficPoint> points;
  std::optional<std::int64_t> lastAt, lastRx, lastTx;
  for (const Json& row : *history) {
    std::optional<std::int64_t> at = integerMember(row, "atMs");
    std::optional<std::int64_t> rx = countMember(row, "rxBytes");
    std::optional<std::int64_t> tx = countMember(row, "txBytes");
    if (!at || !rx || !tx || *at < 0 || *at > *sampled) return std::nullopt;
    // Times must rise strictly and counters may not fall. One bad row rejects the whole history,
    // and update() then uses foregroundPoints() instead.
    if (lastAt && (*at <= *lastAt || *rx < *lastRx || *tx < *lastTx)) return std::nullopt;
    lastAt = at;
    lastRx = rx;
    lastTx = tx;
    // Rows are placed by their age, so the engine's clock need not match local time. With
    // sampledMs 70000, a row at 9000 lands 61 s before `time`; one at 8999 gives no point but
    // still counts for the order check.
    const std::int64_t age = *sampled - *at;
    if (age <= kHistorySpanMs) points.push_back({time.addMSecs(-age)});
  }
  // An empty history has already returned, so lastAt is set. With sampledMs 70000, a last row at
  // 66999 adds a point for now and one at 67000 does not. This also leaves one point when all rows
  // were too old.
  if (*lastAt < *sampled - kHistoryGapMs) points.push_back({time});
  return points;
}

std::vector<TrafficPoint> TrafficTracker::foregroundPoints(bool keep, const QDateTime& time) const {
  std::vector<TrafficPoint> points = keep ? view_->points : std::vector<TrafficPoint>{};
  points.push_back({time});
  const QDateTime oldest = time.addMSecs(-kChartSpanMs);
  // Local time can be set back, so points later than `time` go too. The point just added equals
  // `time` and stays.
  std::erase_if(points, [&](const TrafficPoint& p) { return p.time < oldest || p.time > time; });
  if (points.size() > kMaxForegroundPoints) {
    points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(kMaxForegroundPoints));
  }
  return points;
}

std::shared_ptr<const TrafficView> TrafficTracker::update(const Json* stats, const RouteDirectory& directory,
                                                          std::int64_t nowMs, const QDateTime& time) {
  if (stats == nullptr || !stats->is_object()) return noSample(directory);
  std::optional<std::int64_t> rx = countMember(*stats, "rxBytes");
  std::optional<std::int64_t> tx = countMember(*stats, "txBytes");
  std::optional<std::string> epoch = textMember(*stats, "epoch");
  if (!rx || !tx || !epoch || epoch->empty()) return noSample(directory);

  const Json* revisionValue = member(*stats, "routeRevision");
  // The revision is compared as raw JSON, so the number 5 and the text "5" are different
  // identities; an absent one is stored as null.
  Record record{*epoch, revisionValue != nullptr ? *revisionValue : Json(), directory.revision};
  const bool same = record_ && *record_ == record;
  // A reset empties epoch_ and at_, so the first sample after it gets past this line even when
  // record_ was kept.
  if (same && epoch == epoch_ && at_ && *at_ >= nowMs) return view_;

  // A counter that fell means counting began again, even under the same epoch, and growth can't be
  // measured across that.
  const bool continuing = epoch == epoch_ && rx_ && tx_ && *rx >= *rx_ && *tx >= *tx_;
  // After a sample at 10000, one at 15000 extends the tracker's own chart, while one at 15001
  // starts it again with a single point.
  const bool recent = continuing && at_ && nowMs - *at_ > 0 && nowMs - *at_ <= kRecentMs;
  std::optional<std::vector<TrafficPoint>> history = engineHistoryPoints(*stats, time);
  std::vector<TrafficPoint> points = history ? std::move(*history) : foregroundPoints(recent, time);

  if (!same) countries_.clear();

  // Routes that carried traffic since the last sample, with their display.
  std::vector<std::string> grownTags;
  std::vector<RouteDisplay> grownDisplays;
  std::map<std::string, std::int64_t> bytes;
  const std::optional<std::string> frameRevision = revisionValue != nullptr && revisionValue->is_string()
                                                       ? std::optional(revisionValue->get<std::string>())
                                                       : std::nullopt;
  const bool directoryApplies = directory.revision && directory.revision == frameRevision;
  if (const Json* routes = member(*stats, "routes"); routes != nullptr && routes->is_array()) {
    for (const Json& row : *routes) {
      std::optional<std::string> tag = textMember(row, "tag");
      std::optional<std::int64_t> rowRx = countMember(row, "rxBytes");
      std::optional<std::int64_t> rowTx = countMember(row, "txBytes");
      if (!tag || !rowRx || !rowTx) continue;
      const std::int64_t total = saturatingSum(*rowRx, *rowTx);
      // Stored before the growth test, so a row skipped below still becomes the next baseline. The
      // test reads bytes_, from the sample before: 100 then 150 has grown, 100 then 100 has not,
      // and a tag new to a continuing run is measured from 0.
      bytes[*tag] = total;
      auto before = bytes_.find(*tag);
      if (!same || !continuing || total <= (before == bytes_.end() ? 0 : before->second)) continue;

      grownTags.push_back(*tag);
      std::optional<RouteDisplay> display;
      if (directoryApplies) {
        if (auto found = directory.routes.find(*tag); found != directory.routes.end()) display = found->second;
      }

      std::optional<QString> country;
      // The observed country is looked up only when the row has no country member at all. Whatever
      // is not two capitals then gives way to the directory's country.
      if (const Json* rowCountry = member(row, "country")) {
        if (rowCountry->is_string()) country = QString::fromStdString(rowCountry->get<std::string>());
      } else if (auto recorded = countries_.find(*tag); recorded != countries_.end()) {
        country = recorded->second;
      }
      if (!country || !isCountryCode(*country)) country = display ? display->country : std::nullopt;

      std::optional<QString> name;
      // The directory's name fits only the directory's country; for another one the name table is
      // asked.
      if (display && country == display->country) name = display->countryName;
      if (!name && country) name = countryNameIn(AppLang::ru, *country);

      const Json* techValue = member(row, "tech");
      std::optional<QString> technology =
          readableTechnology(techValue != nullptr ? techValue : member(row, "protocol"));
      if (!technology && display) technology = display->technology;

      grownDisplays.push_back(RouteDisplay{country, name, technology});
    }
  }

  // After reset(true) record_ is still there but epoch_ is not: the first matching sample has no
  // baseline, so it takes over the kept route. Otherwise the route carries on only while the
  // counters continue.
  const bool carry = !same ? false : (!epoch_ ? true : continuing);
  TrafficView next;
  next.points = std::move(points);
  // One grown route becomes the active one, and an idle sample keeps the last. With two or more,
  // tag and route both stay unset and only severalRoutes tells of them.
  if (grownTags.size() == 1) {
    next.activeTag = grownTags.front();
  } else if (grownTags.empty() && carry) {
    next.activeTag = view_->activeTag;
  }
  if (grownDisplays.size() == 1) {
    next.route = grownDisplays.front();
  } else if (grownDisplays.empty() && carry) {
    next.route = view_->route;
  }
  // An observed country outranks the row and the directory, on a carried route too, so it shows
  // without new traffic. The code itself serves as the name when the table has none.
  if (next.route && next.activeTag) {
    if (auto recorded = countries_.find(*next.activeTag); recorded != countries_.end()) {
      const QString& code = recorded->second;
      next.route = RouteDisplay{code, countryNameIn(AppLang::ru, code).value_or(code), next.route->technology};
    }
  }
  next.severalRoutes = grownDisplays.size() >= 2 || (grownDisplays.empty() && carry && view_->severalRoutes);

  // Stored only now, because the comparisons above need the previous values. bytes_ is replaced,
  // not merged: a tag missing from this sample is measured from 0 when it returns.
  rx_ = rx;
  tx_ = tx;
  epoch_ = std::move(epoch);
  record_ = std::move(record);
  at_ = nowMs;
  bytes_ = std::move(bytes);
  view_ = std::make_shared<const TrafficView>(std::move(next));
  return view_;
}

std::shared_ptr<const TrafficView> TrafficTracker::noSample(const RouteDirectory& directory) {
  const bool routeKept = record_ && record_->directoryRevision == directory.revision;
  // With nothing left to clear, a run of missing samples keeps returning the same view object.
  if (!epoch_ && view_->points.empty() && (routeKept || !record_)) return view_;
  reset(routeKept);
  return view_;
}

// Leaves view_ as it is; the country shows with the next view that update() builds.
void TrafficTracker::observed(const std::string& tag, const QString& country) { countries_[tag] = country; }

void TrafficTracker::reset(bool keepRoute) {
  epoch_.reset();
  at_.reset();
  rx_.reset();
  tx_.reset();
  bytes_.clear();
  if (!keepRoute) {
    record_.reset();
    countries_.clear();
    view_ = TrafficView::empty();
    return;
  }
  // record_ and countries_ stay along with the route, since update() carries it on only for a
  // sample that matches the record.
  auto kept = std::make_shared<TrafficView>();
  kept->activeTag = view_->activeTag;
  kept->route = view_->route;
  kept->severalRoutes = view_->severalRoutes;
  view_ = std::move(kept);
}

}  // namespace kalo::app
