#include "app/features/payments/tariffs_frame_item.h"

#include "app/core/theme/soft_blur.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kalo::app {
namespace {

// A pill of corner radius `radius` at most, as round as `box` allows.
QPainterPath pill(const QRectF& box, qreal radius) {
  const qreal r = std::min({radius, box.width() / 2, box.height() / 2});
  QPainterPath path;
  path.addRoundedRect(box, r, r);
  return path;
}

void paintGlow(QPainter& painter, const QRectF& box, QRgb colour, qreal blurRadius) {
  paintBlurred(painter, box, blurSigma(blurRadius), [&box, colour](QPainter& p) {
    p.fillPath(pill(box, TariffsFrameItem::kRadius), QColor::fromRgba(colour));
  });
}

}  // namespace

TariffsFrameItem::TariffsFrameItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void TariffsFrameItem::paint(QPainter* painter) {
  const QRectF outer = QRectF(0, 0, width(), height()).adjusted(kGlowMargin, kGlowMargin, -kGlowMargin, -kGlowMargin);
  if (outer.width() <= 2 * kFrameWidth || outer.height() <= 2 * kFrameWidth) return;
  painter->setRenderHint(QPainter::Antialiasing);

  paintGlow(*painter, outer, kBlueGlow, kBlueGlowBlur);
  const qreal spread = kVioletGlowSpread;
  paintGlow(*painter, outer.adjusted(-spread, -spread, spread, spread), kVioletGlow, kVioletGlowBlur);

  // The ring: the pill less the button's pill inside it. The glows under the
  // button stay hidden by its fill.
  const QRectF inner = outer.adjusted(kFrameWidth, kFrameWidth, -kFrameWidth, -kFrameWidth);
  const QPainterPath ring = pill(outer, kRadius).subtracted(pill(inner, kRadius - kFrameWidth));
  QLinearGradient gradient(outer.topLeft(), outer.topRight());
  gradient.setColorAt(0, QColor::fromRgba(kFrameStart));
  gradient.setColorAt(0.5, QColor::fromRgba(kFrameMiddle));
  gradient.setColorAt(1, QColor::fromRgba(kFrameEnd));
  painter->fillPath(ring, gradient);
}

}  // namespace kalo::app
