#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QRgb>
#include <QVariantList>

#include <vector>

namespace kalo::app {

// What a button is doing right now, as its look depends on it.
struct ButtonState {
  bool enabled = true;
  bool pressed = false;
  bool hovered = false;
  bool focused = false;  // keyboard focus
};

// How a filled button paints itself in one state: its layer (border and
// fill, the fill's colours evenly spaced from the top left corner to the
// bottom right; one colour is a solid fill), the colour of its label, the
// highlight laid over the fill and the height of its shadow.
struct FilledButtonLook {
  QRgb border = 0;
  std::vector<QRgb> fill;
  QRgb content = 0;
  qreal overlayOpacity = 0;  // of the overlay colour over the fill
  int elevation = 0;
  bool focusFrame = false;  // the keyboard-focus border, drawn over the layer
};

// The buttons' shared measures and colours, built once per process.
struct ButtonStyleValues {
  int minWidth = 64;
  int minHeight = 50;
  qreal radius = 17;  // every corner of the filled button and of the fields
  int labelPixelSize = 15;
  int labelWeight = 700;
  QRgb overlay = 0xFFB9CBFF;
  QRgb shadow = 0xCC5036BA;
  int frameWidth = 3;  // the keyboard-focus border, inside the edge
  QRgb frame = 0xFF9FE0FF;
  qreal pressScale = 0.97;
  int pressMs = 140;
};
const ButtonStyleValues& buttonStyleValues();

// The filled button's look in `state`: disabled wins over pressed, pressed
// over hovered or focused.
FilledButtonLook filledButtonLook(const ButtonState& state);

// The same rules and measures for the views (QML: `ButtonStyles`).
class ButtonStyles : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int minWidth READ minWidth CONSTANT)
  Q_PROPERTY(int minHeight READ minHeight CONSTANT)
  Q_PROPERTY(qreal radius READ radius CONSTANT)
  Q_PROPERTY(int labelPixelSize READ labelPixelSize CONSTANT)
  Q_PROPERTY(int labelWeight READ labelWeight CONSTANT)
  Q_PROPERTY(QColor overlay READ overlay CONSTANT)
  Q_PROPERTY(int frameWidth READ frameWidth CONSTANT)
  Q_PROPERTY(QColor frame READ frame CONSTANT)
  Q_PROPERTY(qreal pressScale READ pressScale CONSTANT)
  Q_PROPERTY(int pressMs READ pressMs CONSTANT)

 public:
  using QObject::QObject;
  int minWidth() const { return buttonStyleValues().minWidth; }
  int minHeight() const { return buttonStyleValues().minHeight; }
  qreal radius() const { return buttonStyleValues().radius; }
  int labelPixelSize() const { return buttonStyleValues().labelPixelSize; }
  int labelWeight() const { return buttonStyleValues().labelWeight; }
  QColor overlay() const { return QColor::fromRgba(buttonStyleValues().overlay); }
  int frameWidth() const { return buttonStyleValues().frameWidth; }
  QColor frame() const { return QColor::fromRgba(buttonStyleValues().frame); }
  qreal pressScale() const { return buttonStyleValues().pressScale; }
  int pressMs() const { return buttonStyleValues().pressMs; }

  // The filled button's label colour.
  Q_INVOKABLE QColor filledContent(bool enabled) const;
  // The highlight over a text, icon or outlined button: the overlay's
  // opacity for the state.
  Q_INVOKABLE qreal overlayOpacity(bool pressed, bool hovered, bool focused) const;
};

}  // namespace kalo::app
