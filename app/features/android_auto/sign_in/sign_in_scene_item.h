#pragma once

#include "app/core/theme/theme.h"

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace kalo::app {

// The sign-in artwork's scene box, painted in a layer of its own: the scene
// image fitted inside the box, a fade into the page at the top and the
// bottom, and a soft glow, the three masked by a fade at the left and right
// edges. An image that cannot be read paints nothing of its own; the fades
// and the glow still show.
class SignInSceneItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignInScene)
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  // The glow's run, 0 to 1.
  Q_PROPERTY(double glow READ glow WRITE setGlow NOTIFY glowChanged)
  // The width the image is decoded at, from the box's width and the screen.
  Q_PROPERTY(int decodeWidth READ decodeWidth NOTIFY decodeWidthChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY decodeWidthChanged)

 public:
  // The page colour the fades run into, and the glow's two colours.
  static constexpr QRgb kPageRgb = Theme::backgroundRgb;
  static constexpr QRgb kGlowInnerRgb = 0xFFA9BAFA;
  static constexpr QRgb kGlowOuterRgb = 0x003E6DFF;

  explicit SignInSceneItem(QQuickItem* parent = nullptr);

  QUrl source() const { return source_; }
  void setSource(const QUrl& source);
  double glow() const { return glow_; }
  void setGlow(double glow);
  int decodeWidth() const { return decodeWidth_; }
  bool loaded() const { return !scene_.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void glowChanged();
  void decodeWidthChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void reload();

  QUrl source_;
  double glow_ = 0;
  int decodeWidth_ = 0;
  QString decodedFrom_;
  QImage scene_;
};

}  // namespace kalo::app
