#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>

namespace kalo::app {

// The frame of the highlighted renew button (QML: `TariffsFrameItem`): a
// pill-shaped ring `frameWidth` px wide around the button's box (corner
// radius 40, at most half its height), painted with a horizontal gradient
// light blue, blue, violet, over two glows of the pill, a blue one and a
// wider violet one. The pill lies `glowMargin` px in from each edge of the
// item, which gives the glows their room; it paints again only when its
// size changes.
class TariffsFrameItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal glowMargin READ glowMargin CONSTANT)
  Q_PROPERTY(qreal frameWidth READ frameWidth CONSTANT)
  Q_PROPERTY(qreal radius READ radius CONSTANT)

 public:
  static constexpr qreal kFrameWidth = 3.5;
  static constexpr qreal kRadius = 40;
  static constexpr QRgb kFrameStart = 0xFF9FE0FF;
  static constexpr QRgb kFrameMiddle = 0xFF4AA8FF;
  static constexpr QRgb kFrameEnd = 0xFFD94BFF;
  static constexpr QRgb kBlueGlow = 0x994AA8FF;    // 60 %
  static constexpr qreal kBlueGlowBlur = 16;       // blur radius
  static constexpr QRgb kVioletGlow = 0x59D94BFF;  // 35 %
  static constexpr qreal kVioletGlowBlur = 30;
  static constexpr qreal kVioletGlowSpread = 2;
  // The violet glow's reach: its spread and three sigmas of its blur.
  static constexpr qreal kGlowMargin = 56;

  explicit TariffsFrameItem(QQuickItem* parent = nullptr);

  qreal glowMargin() const { return kGlowMargin; }
  qreal frameWidth() const { return kFrameWidth; }
  qreal radius() const { return kRadius; }

  void paint(QPainter* painter) override;
};

}  // namespace kalo::app
