/*
 * Paints a filled button's shadow, fill, highlight and border as a Qt Quick item. The state
 * setters and the item's enabled change ask for a repaint; paint then takes the look from
 * filledButtonLook and hands it to paintButton, which draws from back to front. Blurred shadows
 * are kept by elevation, and a change of size empties that store because an image fits one button
 * size only.
 */
#include "app/core/theme/filled_button_layer.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kalo::app {

namespace {

// One pass of a box blur of `radius` over the alpha of `mask` (8 bits a
// pixel), along its rows when `rows`, else along its columns.
void boxBlur(QImage& mask, int radius, bool rows) {
  const int width = mask.width(), height = mask.height();
  const int lines = rows ? height : width, length = rows ? width : height;
  // Counts the pixel itself and `radius` neighbours on both sides: radius 2 gives 5.
  const int window = 2 * radius + 1;
  std::vector<int> line(static_cast<std::size_t>(length));
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uchar& { return rows ? mask.scanLine(l)[i] : mask.scanLine(i)[l]; };
    // The sums read this copy, because the loop below overwrites pixels that still have to be
    // subtracted later.
    for (int i = 0; i < length; ++i) line[static_cast<std::size_t>(i)] = at(i);
    int sum = 0;
    // Positions beyond the ends count as 0 while the divisor stays the same, so the alpha fades
    // towards the image's edge.
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? line[static_cast<std::size_t>(i)] : 0;
    for (int i = 0; i < length; ++i) {
      at(i) = static_cast<uchar>(sum / window);
      // Slides the window by one pixel, so the cost does not grow with the radius. With radius 2
      // at i = 5, pixel 3 leaves and pixel 8 enters.
      const int out = i - radius, in = i + radius + 1;
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < length) sum += line[static_cast<std::size_t>(in)];
    }
  }
}

// The soft shadow of a rounded button of `button` size at `elevation`, on
// an image with `margin` px around the button: the shape moved down by
// half the elevation and blurred by about the elevation (three box passes
// come close to a Gaussian).
QImage shadowImage(QSizeF button, qreal margin, qreal radius, int elevation, QRgb colour) {
  const QSize size(static_cast<int>(std::ceil(button.width() + 2 * margin)),
                   static_cast<int>(std::ceil(button.height() + 2 * margin)));
  QImage mask(size, QImage::Format_Alpha8);
  mask.fill(0);
  {
    // The inner block ends this painter before boxBlur writes to the mask directly.
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(QPointF(margin, margin + elevation / 2.0), button), radius, radius);
  }
  // Integer division: elevation 2 blurs with radius 2, elevation 4 with radius 3.
  const int blur = std::max(1, elevation / 2 + 1);
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(mask, blur, true);
    boxBlur(mask, blur, false);
  }
  QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
  shadow.fill(QColor::fromRgba(colour));
  QPainter p(&shadow);
  // Keeps the flat colour but scales its alpha by the mask's: alpha 0xCC (204) under a mask value
  // of 128 comes to about 102.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.drawImage(0, 0, mask);
  return shadow;
}

}  // namespace

FilledButtonLayer::FilledButtonLayer(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void FilledButtonLayer::setFlag(bool ButtonState::*flag, bool on) {
  // Setting the value already held neither signals nor repaints.
  if (state_.*flag == on) return;
  state_.*flag = on;
  emit stateChanged();
  update();
}
void FilledButtonLayer::setPressed(bool on) { setFlag(&ButtonState::pressed, on); }
void FilledButtonLayer::setHovered(bool on) { setFlag(&ButtonState::hovered, on); }
void FilledButtonLayer::setFocused(bool on) { setFlag(&ButtonState::focused, on); }

ButtonState FilledButtonLayer::state() const {
  ButtonState state = state_;
  // The item's own enabled property is the source; the flag inside state_ is not kept up to date.
  state.enabled = isEnabled();
  return state;
}

void FilledButtonLayer::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  // A mere move keeps the images.
  if (newGeometry.size() != oldGeometry.size()) shadows_.clear();
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
}

void FilledButtonLayer::itemChange(ItemChange change, const ItemChangeData& value) {
  // No setter here changes the enabled state, so its repaint has to be requested from this
  // notification.
  if (change == ItemEnabledHasChanged) update();
  QQuickPaintedItem::itemChange(change, value);
}

void FilledButtonLayer::paint(QPainter* painter) {
  // The item is larger than the button by the margin on each side, which leaves the shadow room
  // inside the item.
  const QSizeF button(width() - 2 * kShadowMargin, height() - 2 * kShadowMargin);
  if (button.width() <= 0 || button.height() <= 0) return;
  paintButton(*painter, button, kShadowMargin, filledButtonLook(state()), shadows_);
}

void FilledButtonLayer::paintButton(QPainter& painter, QSizeF button, qreal margin, const FilledButtonLook& look,
                                    QHash<int, QImage>& shadows) {
  const ButtonStyleValues& values = buttonStyleValues();
  const qreal radius = values.radius;
  if (look.elevation > 0) {
    // The key is the elevation alone, so a caller that changes the button's size or the margin
    // must empty `shadows` first.
    auto found = shadows.find(look.elevation);
    if (found == shadows.end()) {
      found = shadows.insert(look.elevation, shadowImage(button, margin, radius, look.elevation, values.shadow));
    }
    painter.drawImage(0, 0, *found);
  }

  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape(QPointF(margin, margin), button);
  // The 1 px border lies inside the edge, as the fill does.
  const QRectF line = shape.adjusted(0.5, 0.5, -0.5, -0.5);
  QBrush fill;
  if (look.fill.size() == 1) {
    fill = QColor::fromRgba(look.fill.front());
  } else {
    QLinearGradient gradient(shape.topLeft(), shape.bottomRight());
    // Three colours land at 0, 0.5 and 1. A single colour would make this 0 and the division below
    // invalid, hence the branch above.
    const qreal last = static_cast<qreal>(look.fill.size() - 1);
    for (std::size_t i = 0; i < look.fill.size(); ++i) {
      gradient.setColorAt(static_cast<qreal>(i) / last, QColor::fromRgba(look.fill[i]));
    }
    fill = gradient;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(shape, radius, radius);
  if (look.overlayOpacity > 0) {
    QColor overlay = QColor::fromRgba(values.overlay);
    // Replaces the colour's own alpha, so 0.08 gives a highlight that is 8% opaque.
    overlay.setAlphaF(static_cast<float>(look.overlayOpacity));
    painter.setBrush(overlay);
    painter.drawRoundedRect(shape, radius, radius);
  }
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor::fromRgba(look.border), 1));
  // The line's rectangle is inset by half a pixel, so its radius shrinks as much, 17 to 16.5, and
  // the corners stay concentric with the fill's.
  painter.drawRoundedRect(line, radius - 0.5, radius - 0.5);
}

}  // namespace kalo::app
