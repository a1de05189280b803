#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace kalo::app {

// A robot's head in one colour (QML: `RobotIcon`), drawn into the item's
// square: antenna, head with two eyes and a mouth cut out, and ears. The
// icon font has no robot.
class RobotIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit RobotIcon(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();

 private:
  QColor color_ = Qt::white;
};

}  // namespace kalo::app
