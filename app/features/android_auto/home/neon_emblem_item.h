#pragma once

// The connect button's emblem: a picture drawn cover-fit into the item's
// box, clipped to the circle that fills it, with smooth filtering. It is
// painted once into its own texture; scaling the item does not repaint it.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace kalo::app {

class NeonEmblemItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // A resource path (":/...") or "qrc:/..." URL; empty or unreadable draws
  // nothing.
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)

 public:
  explicit NeonEmblemItem(QQuickItem* parent = nullptr);

  QString source() const { return source_; }
  void setSource(const QString& source);

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();

 private:
  QString source_;
  QImage image_;
};

}  // namespace kalo::app
