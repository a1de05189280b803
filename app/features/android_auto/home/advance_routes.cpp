/*
 * Builds the Advanced panel as a plain value from the route containers and the home's state, then
 * hands it to QML. Signals from the home, the language watch and the stale timer all lead to
 * rebuild(), which replaces the panel, updates the list model and emits changed(). Taps go the
 * other way: they are checked against the last build and passed to the home in a detached task,
 * and the panel follows when the home signals a change.
 */
#include "app/features/android_auto/home/advance_routes.h"

#include "app/core/async/detached.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/lang_watch.h"
#include "app/features/android_auto/home/auto_home_state.h"

#include <QFile>

#include <map>

namespace kalo::app {

namespace {

// No transport means the network is still being identified; a transport with an unknown name gets
// the general label. The non-breaking hyphen keeps Wi‑Fi on one line.
QString badgeText(const std::optional<QString>& transport) {
  if (!transport) {
    return tr(QStringLiteral("Определяем сеть…"), QStringLiteral("Identifying network…"),
              QStringLiteral("正在识别网络…"));
  }
  if (*transport == QLatin1String("wifi")) return QStringLiteral("Wi\u2011Fi");
  if (*transport == QLatin1String("ethernet")) return QStringLiteral("Ethernet");
  if (*transport == QLatin1String("cellular")) {
    return tr(QStringLiteral("Мобильная сеть"), QStringLiteral("Mobile network"), QStringLiteral("移动网络"));
  }
  return tr(QStringLiteral("Текущая сеть"), QStringLiteral("Current network"), QStringLiteral("当前网络"));
}

// The order matters: a failed refresh is tested before a missing snapshot, so a first fetch that
// failed does not read as a search still going on.
QString emptyMessage(const RouteContainers& model) {
  if (model.available() == false) {
    return tr(QStringLiteral("Расширенный режим недоступен для этой установки."),
              QStringLiteral("Advanced Mode is unavailable for this installation."),
              QStringLiteral("此安装不支持高级模式。"));
  }
  if (model.refreshFailed()) {
    return tr(QStringLiteral("Не удалось обновить список маршрутов."), QStringLiteral("Could not refresh routes."),
              QStringLiteral("无法更新线路列表。"));
  }
  if (!model.snapshot()) {
    return tr(QStringLiteral("Подбираем маршруты…"), QStringLiteral("Finding routes…"),
              QStringLiteral("正在查找线路…"));
  }
  return tr(QStringLiteral("Для этой сети пока нет доступных серверов."),
            QStringLiteral("No available servers for this network yet."), QStringLiteral("此网络暂无可用服务器。"));
}

// The id alone is not enough: a route with the same id from another generation is not marked as
// chosen.
bool sameRoute(const ContainerRoute& a, const std::optional<ContainerRoute>& b) {
  return b && a.routeId == b->routeId && a.generation == b->generation;
}

}  // namespace

QString routeFlagSource(const std::optional<QString>& country) {
  if (!country || country->size() != 2) return {};
  for (const QChar c : *country) {
    if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return {};
  }
  // Qt's file classes take the ":/" form and QML takes the "qrc:/" address of the same resource.
  // "DE" is looked up as ":/assets/route_flags/DE.svg" and returned with "qrc" in front.
  const QString path = QStringLiteral(":/assets/route_flags/") + *country + QStringLiteral(".svg");
  return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

AdvancePanel buildAdvancePanel(const RouteContainers& model, const AdvanceHome& home) {
  AdvancePanel panel;
  panel.badge = badgeText(model.transport());
  panel.wifi = model.transport() == QStringLiteral("wifi");
  panel.networkGeneration = model.networkGeneration();
  const std::optional<RouteSnapshot>& snapshot = model.snapshot();
  panel.listKey = snapshot ? QString::fromStdString(snapshot->containerId()) : QStringLiteral("no-container");
  const std::vector<ContainerRoute> routes = snapshot ? snapshot->advancedRoutes() : std::vector<ContainerRoute>();
  // A panel without rows returns early with its message and an empty revision; below here the
  // snapshot is known to exist.
  if (routes.empty()) {
    panel.message = emptyMessage(model);
    return panel;
  }
  panel.revision = snapshot->revision();

  // The row marked as chosen: a switch's route, else the running manual
  // route, else (disconnected) the stored choice.
  std::optional<ContainerRoute> shown;
  // A switch begun on another network generation is ignored, as its route belongs to that
  // network's list.
  const bool switching = home.pendingSwitch && home.pendingSwitch->first == panel.networkGeneration;
  if (switching) {
    shown = home.pendingSwitch->second;
  } else if (home.status == AutoStatus::connected) {
    // While connected, a connection from another network generation leaves no row chosen; the
    // stored choice does not step in, since it may not be the route that is running.
    if (home.connection && home.connection->networkGeneration == panel.networkGeneration) {
      shown = home.connection->selected;
    }
  } else {
    shown = model.advancedSelection();
  }
  // The same for all rows: a stale snapshot, a busy home or a status between connected and
  // disconnected turns the whole list off.
  const bool enabled = !home.busy && snapshot->fresh() &&
                       (home.status == AutoStatus::connected || home.status == AutoStatus::disconnected);

  // Names are counted in a first pass so that the first of several gets a number too: two routes
  // named Germany become "Germany · 1" and "Germany · 2", a single one stays "Germany". Both loops
  // dereference advancedCountry(), so each listed route must have one.
  std::map<QString, int> names;
  for (const ContainerRoute& route : routes) ++names[*route.advancedCountry()];
  std::map<QString, int> seen;
  for (const ContainerRoute& route : routes) {
    const QString name = *route.advancedCountry();
    AdvanceRow row{.route = route, .label = name, .flag = routeFlagSource(route.country)};
    if (names[name] > 1) row.label += QStringLiteral(" \u00B7 ") + QString::number(++seen[name]);
    row.chosen = sameRoute(route, shown);
    row.pending = row.chosen && switching;
    row.enabled = enabled;
    panel.rows.push_back(std::move(row));
  }
  return panel;
}

// The list is flat, so a valid parent, which would be a row, has no children.
int AdvanceRouteList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AdvanceRouteList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const AdvanceRow& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case RouteIdRole: return QString::fromStdString(row.route.routeId);
    case LabelRole: return row.label;
    case TechnologyRole: return row.route.technology;
    case FlagRole: return row.flag;
    case ChosenRole: return row.chosen;
    case PendingRole: return row.pending;
    case EnabledRole: return row.enabled;
    default: return {};
  }
}

// A QML Item already has an enabled property, so that role goes by "rowEnabled" in delegates.
QHash<int, QByteArray> AdvanceRouteList::roleNames() const {
  return {{RouteIdRole, "routeId"}, {LabelRole, "label"},     {TechnologyRole, "technology"}, {FlagRole, "flag"},
          {ChosenRole, "chosen"},   {PendingRole, "pending"}, {EnabledRole, "rowEnabled"}};
}

void AdvanceRouteList::set(QString key, std::vector<AdvanceRow> rows) {
  // Ids are compared position by position, so the same routes in another order also count as a
  // different list. A reset makes views recreate their delegates; the path further down lets them
  // live on.
  const bool sameRoutes =
      key == key_ && rows.size() == rows_.size() &&
      std::equal(rows.begin(), rows.end(), rows_.begin(),
                 [](const AdvanceRow& a, const AdvanceRow& b) { return a.route.routeId == b.route.routeId; });
  if (!sameRoutes) {
    beginResetModel();
    key_ = std::move(key);
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  // The same routes: only the rows that changed are told of it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The comparison covers the whole row, so a new generation under the same route id is passed
    // on as well. dataChanged names no roles, which tells views to read them all again.
    if (rows[i] == rows_[i]) continue;
    rows_[i] = std::move(rows[i]);
    const QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at);
  }
}

AdvanceRoutesModel::AdvanceRoutesModel(QObject* parent) : QObject(parent), staleTimer_(AppClock::instance()) {
  // The panel holds finished text, so a language change has to build it again.
  connect(&LangWatch::instance(), &LangWatch::changed, this, &AdvanceRoutesModel::rebuild);
}

void AdvanceRoutesModel::setHome(AutoHomeState* home) {
  if (home == home_) return;
  if (home_) disconnect(home_, nullptr, this, nullptr);
  home_ = home;
  if (home_) {
    connect(home_, &AutoHomeState::changed, this, &AdvanceRoutesModel::rebuild);
    // QPointer is already null when destroyed is emitted, so this rebuild finds no home and
    // empties the panel.
    connect(home_, &QObject::destroyed, this, &AdvanceRoutesModel::rebuild);
  }
  emit homeChanged();
  rebuild();
}

QString AdvanceRoutesModel::checkAgainText() const {
  // The qualified name is needed: inside a QObject class a plain tr would find QObject::tr, which
  // doesn't take these three texts.
  return kalo::app::tr(QStringLiteral("Проверить снова"), QStringLiteral("Check again"), QStringLiteral("重新检查"));
}

QString AdvanceRoutesModel::switchingText() const {
  return kalo::app::tr(QStringLiteral("Переключаем сервер"), QStringLiteral("Switching server"),
                       QStringLiteral("正在切换服务器"));
}

void AdvanceRoutesModel::rebuild() {
  const RouteContainers* model = home_ ? home_->containers() : nullptr;
  if (model == nullptr) {
    panel_ = AdvancePanel{};
  } else {
    panel_ = buildAdvancePanel(*model, AdvanceHome{.busy = home_->busy(),
                                                   .status = home_->status(),
                                                   .pendingSwitch = home_->pendingSwitch(),
                                                   .connection = home_->connection()});
  }
  // The list is updated before changed() goes out, so bindings that react to it find the rows and
  // the panel's properties in step.
  routes_.set(panel_.listKey, panel_.rows);
  // Rows turn off when the snapshot goes stale, with nothing else changed.
  staleTimer_.cancel();
  // Each build cancels the old timer and sets at most one, for the time left: stale at 50000 with
  // the clock at 42000 gives 8 s. Once stale, the rebuild sets no new timer.
  if (model != nullptr && model->snapshot() && model->snapshot()->fresh()) {
    const std::int64_t left = model->snapshot()->staleAtMs() - AppClock::instance().monotonicMs();
    staleTimer_.startOnce(std::chrono::milliseconds(left), [this] { rebuild(); });
  }
  emit changed();
}

void AdvanceRoutesModel::select(int row) {
  if (!home_ || row < 0 || row >= static_cast<int>(panel_.rows.size())) return;
  const AdvanceRow& tapped = panel_.rows[static_cast<std::size_t>(row)];
  if (!tapped.enabled) return;
  // The task gets copies of the route, generation and revision as they were at the tap, because a
  // rebuild may replace panel_ before it runs. The home is held weakly and tested again inside.
  QPointer<AutoHomeState> home = home_;
  runDetached("The Advanced route's tap",
              [home, route = tapped.route, generation = panel_.networkGeneration,
               revision = panel_.revision]() -> QCoro::Task<> {
                if (!home || !home->containers()) co_return;
                co_await home->selectAdvancedRoute(home->sharedContainers(), route, generation, revision);
              });
}

void AdvanceRoutesModel::checkAgain() {
  QPointer<AutoHomeState> home = home_;
  runDetached("The route list's check", [home]() -> QCoro::Task<> {
    if (home) co_await home->pollContainer(true);
  });
}

}  // namespace kalo::app
