/*
 * Derives a filled button's look from its state and offers the same rules to C++ painting and to
 * QML. filledButtonLook settles a disabled button first and returns early; the other states share
 * border and label colour and differ in fill, highlight and elevation.
 */
#include "app/core/theme/button_styles.h"

namespace kalo::app {

namespace {

constexpr qreal kHoverOpacity = 0.08;
constexpr qreal kFocusOrPressOpacity = 0.10;

qreal overlayFor(bool pressed, bool hovered, bool focused) {
  // Press and focus outrank hover and nothing adds up: a button both hovered and focused gets
  // 0.10.
  if (pressed || focused) return kFocusOrPressOpacity;
  return hovered ? kHoverOpacity : 0;
}

}  // namespace

const ButtonStyleValues& buttonStyleValues() {
  static const ButtonStyleValues values;
  return values;
}

FilledButtonLook filledButtonLook(const ButtonState& state) {
  FilledButtonLook look;
  look.focusFrame = state.focused;
  if (!state.enabled) {
    look.border = 0xFF32309D;
    look.fill = {0xFF15122B};
    look.content = 0xFFA0A0C7;
    look.elevation = 0;
    look.focusFrame = false;  // a disabled button takes no focus
    return look;
  }
  look.border = 0x839BAEFF;
  look.content = 0xFFFFFFFF;
  look.overlayOpacity = overlayFor(state.pressed, state.hovered, state.focused);
  if (state.pressed) {
    look.fill = {0xFF4730B6, 0xFF263C98};
    look.elevation = 0;
  } else if (state.hovered || state.focused) {
    look.fill = {0xFF7A60FC, 0xFF5144D8, 0xFF2655BE};
    look.elevation = 4;
  } else {
    look.fill = {0xFF7558F3, 0xFF5144D8, 0xFF2655BE};
    look.elevation = 2;
  }
  return look;
}

QColor ButtonStyles::filledContent(bool enabled) const {
  // Only `enabled` is passed on, since the label colour does not depend on the other flags.
  return QColor::fromRgba(filledButtonLook({.enabled = enabled}).content);
}

qreal ButtonStyles::overlayOpacity(bool pressed, bool hovered, bool focused) const {
  return overlayFor(pressed, hovered, focused);
}

}  // namespace kalo::app
