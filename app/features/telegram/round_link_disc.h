#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>

namespace kalo::app {

// The round part of a Telegram link button (QML: `RoundLinkDisc`): a soft
// blue glow, the 52 px circle with its diagonal blue gradient, the 3 px
// light-blue ring inside its edge while `focused`, and the 20 px dark badge
// over its lower right edge, 3 px beyond it. The circle lies `margin` px in
// from each edge of the item, which gives the glow its room; it paints again
// only when `focused` or its size changes.
class RoundLinkDisc : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
  Q_PROPERTY(qreal margin READ margin CONSTANT)
  Q_PROPERTY(qreal diameter READ diameter CONSTANT)
  Q_PROPERTY(qreal badgeSize READ badgeSize CONSTANT)
  Q_PROPERTY(qreal badgeOverhang READ badgeOverhang CONSTANT)

 public:
  static constexpr qreal kDiameter = 52;
  static constexpr qreal kBadgeSize = 20;
  static constexpr qreal kBadgeOverhang = 3;  // past the circle's box, right and below
  static constexpr qreal kRingWidth = 3;
  static constexpr qreal kMargin = 30;                // the glow's reach around the circle
  static constexpr QRgb kGradientStart = 0xFF4AA8FF;  // top left
  static constexpr QRgb kGradientEnd = 0xFF2B5CD6;    // bottom right
  static constexpr QRgb kGlow = 0x734AA8FF;           // 45 % of the blue
  static constexpr qreal kGlowBlur = 14;              // blur radius
  static constexpr qreal kGlowDrop = 3;               // the glow sits this far lower
  static constexpr QRgb kBadge = 0xFF0F0B22;
  static constexpr QRgb kRing = 0xFF9FE0FF;

  explicit RoundLinkDisc(QQuickItem* parent = nullptr);

  bool focused() const { return focused_; }
  void setFocused(bool focused);
  qreal margin() const { return kMargin; }
  qreal diameter() const { return kDiameter; }
  qreal badgeSize() const { return kBadgeSize; }
  qreal badgeOverhang() const { return kBadgeOverhang; }

  void paint(QPainter* painter) override;

 signals:
  void focusedChanged();

 private:
  bool focused_ = false;
};

}  // namespace kalo::app
