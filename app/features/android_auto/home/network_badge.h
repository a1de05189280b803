#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>

namespace kalo::app {

// The network badge's rounded background: on Wi-Fi a diagonal gradient from
// the top left to the bottom right, on any other network plain and dark.
class NetworkBadgeBackground : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool wifi READ wifi WRITE setWifi NOTIFY wifiChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  static constexpr QRgb kWifiStops[] = {0xFF7558F3, 0xFF5144D8, 0xFF2655BE};
  static constexpr QRgb kPlain = 0xFF1C1641;

  explicit NetworkBadgeBackground(QQuickItem* parent = nullptr);

  bool wifi() const { return wifi_; }
  void setWifi(bool wifi);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);

  void paint(QPainter* painter) override;

 signals:
  void wifiChanged();
  void radiusChanged();

 private:
  bool wifi_ = false;
  qreal radius_ = 12;
};

}  // namespace kalo::app
