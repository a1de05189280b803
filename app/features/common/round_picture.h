#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QString>
#include <QSvgRenderer>

namespace kalo::app {

// A vector picture (SVG, from the resources) covering a circle as large as
// the item: scaled to fill it and cut to it. Painted again only when the
// picture or the size changes.
class RoundPicture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY sourceChanged)

 public:
  explicit RoundPicture(QQuickItem* parent = nullptr);
  QString source() const { return source_; }
  void setSource(const QString& source);
  bool loaded() const { return renderer_.isValid(); }
  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();

 private:
  QString source_;
  QSvgRenderer renderer_;
};

}  // namespace kalo::app
