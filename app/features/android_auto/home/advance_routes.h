#pragma once

#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/android_auto/routes/route_containers.h"

#include "app/core/time/clock_timer.h"

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalo::app {

// One row of the Advanced route list.
struct AdvanceRow {
  ContainerRoute route;
  QString label;  // the country's name, " · k" when it occurs k > 1 times
  QString flag;   // the flag picture's address; empty: the outlined flag icon
  bool chosen = false;
  bool pending = false;  // chosen, and the switch to it is under way
  bool enabled = false;
  bool operator==(const AdvanceRow&) const = default;
};

// What the panel shows, built from the route containers and the home.
struct AdvancePanel {
  QString badge;
  bool wifi = false;
  QString listKey;  // the snapshot's container id, "no-container" without one
  std::vector<AdvanceRow> rows;
  QString message;  // without rows: why
  std::int64_t networkGeneration = 0;
  std::string revision;
};

// The home's side of the panel, read when it is built.
struct AdvanceHome {
  bool busy = false;
  std::optional<AutoStatus> status;
  std::optional<std::pair<std::int64_t, ContainerRoute>> pendingSwitch;
  std::optional<ContainerConnection> connection;
};

AdvancePanel buildAdvancePanel(const RouteContainers& model, const AdvanceHome& home);
// qrc:/assets/route_flags/<CC>.svg for a code of two capitals A-Z that has a
// picture; empty otherwise.
QString routeFlagSource(const std::optional<QString>& country);

// The rows as a list for the view, keyed by container and route id: a build
// with the same routes changes the rows in place.
class AdvanceRouteList : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the panel owns its list")

 public:
  enum Role {
    RouteIdRole = Qt::UserRole + 1,
    LabelRole,
    TechnologyRole,
    FlagRole,
    ChosenRole,
    PendingRole,
    EnabledRole
  };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The rows of container `key`: another container, or other routes,
  // start the list afresh.
  void set(QString key, std::vector<AdvanceRow> rows);
  const std::vector<AdvanceRow>& rows() const { return rows_; }

 private:
  QString key_;
  std::vector<AdvanceRow> rows_;
};

// The Advanced panel of the home: the network badge and the route list, or
// the message of why there is none with "Check again". Rebuilt on every
// change of the home and of its route containers, and of the language.
class AdvanceRoutesModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kalo::app::AutoHomeState* home READ home WRITE setHome NOTIFY homeChanged)
  Q_PROPERTY(QString badge READ badge NOTIFY changed)
  Q_PROPERTY(bool wifi READ wifi NOTIFY changed)
  Q_PROPERTY(QString listKey READ listKey NOTIFY changed)
  Q_PROPERTY(bool hasRoutes READ hasRoutes NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString checkAgainText READ checkAgainText NOTIFY changed)
  Q_PROPERTY(QString switchingText READ switchingText NOTIFY changed)
  Q_PROPERTY(kalo::app::AdvanceRouteList* routes READ routes CONSTANT)

 public:
  explicit AdvanceRoutesModel(QObject* parent = nullptr);

  AutoHomeState* home() const { return home_; }
  void setHome(AutoHomeState* home);

  QString badge() const { return panel_.badge; }
  bool wifi() const { return panel_.wifi; }
  QString listKey() const { return panel_.listKey; }
  bool hasRoutes() const { return !panel_.rows.empty(); }
  QString message() const { return panel_.message; }
  QString checkAgainText() const;
  QString switchingText() const;
  AdvanceRouteList* routes() { return &routes_; }
  const AdvancePanel& panel() const { return panel_; }

  // A tap on row `row` of this build: checked again by the home.
  Q_INVOKABLE void select(int row);
  // "Check again": a forced container poll.
  Q_INVOKABLE void checkAgain();
  // Builds the panel anew from the home and its route containers.
  void rebuild();

 signals:
  void homeChanged();
  void changed();

 private:
  QPointer<AutoHomeState> home_;
  AdvancePanel panel_;
  AdvanceRouteList routes_;
  ClockTimer staleTimer_;  // rebuilds once the snapshot is no longer fresh
};

}  // namespace kalo::app
