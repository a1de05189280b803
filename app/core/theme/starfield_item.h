#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>

namespace kalo::app {

// The starfield of the cosmic background as an item (QML: `StarfieldItem`).
// It paints again only when its star count or its size changes; the scene
// graph keeps the picture between those.
class StarfieldItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int stars READ stars WRITE setStars NOTIFY starsChanged)

 public:
  explicit StarfieldItem(QQuickItem* parent = nullptr);

  int stars() const { return stars_; }
  void setStars(int stars);

  void paint(QPainter* painter) override;

 signals:
  void starsChanged();

 private:
  int stars_ = 0;
};

}  // namespace kalo::app
