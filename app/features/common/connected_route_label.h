#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <optional>

namespace kalo::app {

// What the label under the connect button says about where the connection
// goes: the route's flag and its words, the line shown and what a screen
// reader reads. All empty when there is nothing to say.
struct RouteLabelText {
  QString flag;            // the country's flag emoji, or empty
  QString label;           // place, technology and "several routes", joined by " · "
  QString text;            // flag and label, two spaces apart
  QString accessibleName;  // "VPN route. " and the label
  bool operator==(const RouteLabelText&) const = default;
};

// The label for a route in the current language. In Russian, and for a
// code that is not two letters, the service's country name is the place;
// otherwise the app's own name of the country, else the code.
RouteLabelText describeRoute(const std::optional<QString>& country, const std::optional<QString>& countryName,
                             const std::optional<QString>& technology, bool several);

// The label's view model: the route's fields in, the texts out, read again
// on every change of either. Empty fields count as absent.
class RouteLabelModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString country MEMBER country_ NOTIFY changed)
  Q_PROPERTY(QString countryName MEMBER countryName_ NOTIFY changed)
  Q_PROPERTY(QString technology MEMBER technology_ NOTIFY changed)
  Q_PROPERTY(bool several MEMBER several_ NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY changed)

 public:
  explicit RouteLabelModel(QObject* parent = nullptr);
  QString flag() const { return describe().flag; }
  QString label() const { return describe().label; }
  QString text() const { return describe().text; }
  QString accessibleName() const { return describe().accessibleName; }

 signals:
  void changed();

 private:
  RouteLabelText describe() const;

  QString country_;
  QString countryName_;
  QString technology_;
  bool several_ = false;
};

}  // namespace kalo::app
