#include "app/core/theme/button_styles.h"

#include "app/core/theme/filled_button_layer.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::app {
namespace {

struct Case {
  std::string name;
  ButtonState state;
  QRgb border;
  std::vector<QRgb> fill;
  QRgb content;
  int elevation;
  bool focusFrame;
};

const std::vector<QRgb> kNormal{0xFF7558F3, 0xFF5144D8, 0xFF2655BE};
const std::vector<QRgb> kLit{0xFF7A60FC, 0xFF5144D8, 0xFF2655BE};
const std::vector<QRgb> kPressed{0xFF4730B6, 0xFF263C98};
const std::vector<QRgb> kDisabled{0xFF15122B};

const std::vector<Case> kCases{
    {"normal", {}, 0x839BAEFF, kNormal, 0xFFFFFFFF, 2, false},
    {"hovered", {.hovered = true}, 0x839BAEFF, kLit, 0xFFFFFFFF, 4, false},
    {"focused", {.focused = true}, 0x839BAEFF, kLit, 0xFFFFFFFF, 4, true},
    {"pressed", {.pressed = true}, 0x839BAEFF, kPressed, 0xFFFFFFFF, 0, false},
    {"pressed while hovered and focused",
     {.pressed = true, .hovered = true, .focused = true},
     0x839BAEFF,
     kPressed,
     0xFFFFFFFF,
     0,
     true},
    {"disabled", {.enabled = false}, 0xFF32309D, kDisabled, 0xFFA0A0C7, 0, false},
    {"disabled while hovered", {.enabled = false, .hovered = true}, 0xFF32309D, kDisabled, 0xFFA0A0C7, 0, false},
};

TEST(FilledButtonLook, EachStateHasItsBorderFillLabelAndShadow) {
  for (const Case& c : kCases) {
    const FilledButtonLook look = filledButtonLook(c.state);
    EXPECT_EQ(look.border, c.border) << c.name;
    EXPECT_EQ(look.fill, c.fill) << c.name;
    EXPECT_EQ(look.content, c.content) << c.name;
    EXPECT_EQ(look.elevation, c.elevation) << c.name;
    EXPECT_EQ(look.focusFrame, c.focusFrame) << c.name;
  }
}

TEST(FilledButtonLook, SharedMeasuresAreBuiltOnce) {
  const ButtonStyleValues& values = buttonStyleValues();
  EXPECT_EQ(&values, &buttonStyleValues());
  EXPECT_EQ(values.minWidth, 64);
  EXPECT_EQ(values.minHeight, 50);
  EXPECT_EQ(values.radius, 17);
  EXPECT_EQ(values.shadow, 0xCC5036BAu);
  EXPECT_EQ(values.overlay, 0xFFB9CBFFu);
}

// A button of 200 x 50 in `state` painted on `ground`, its shadow margin
// around it.
QImage painted(const ButtonState& state, QColor ground) {
  const int margin = static_cast<int>(FilledButtonLayer::kShadowMargin);
  QImage image(QSize(200 + 2 * margin, 50 + 2 * margin), QImage::Format_ARGB32_Premultiplied);
  image.fill(ground);
  QPainter painter(&image);
  QHash<int, QImage> shadows;
  FilledButtonLayer::paintButton(painter, QSizeF(200, 50), margin, filledButtonLook(state), shadows);
  return image;
}

// The colour painted at `at` (from the button's top left corner) on black.
QRgb paintedAt(const ButtonState& state, QPointF at) {
  const qreal margin = FilledButtonLayer::kShadowMargin;
  return painted(state, Qt::black).pixel((at + QPointF(margin, margin)).toPoint());
}

void expectNear(QRgb actual, QRgb expected, const std::string& name) {
  EXPECT_NEAR(qRed(actual), qRed(expected), 4) << name;
  EXPECT_NEAR(qGreen(actual), qGreen(expected), 4) << name;
  EXPECT_NEAR(qBlue(actual), qBlue(expected), 4) << name;
}

// The middle of every diagonal fill is the middle of its colours; the
// highlight lies over it while focused or pressed.
TEST(FilledButtonLayer, PaintsEachStatesFillDiagonally) {
  const QPointF centre(100, 25);
  expectNear(paintedAt({}, centre), 0xFF5144D8, "normal");
  expectNear(paintedAt({.enabled = false}, centre), 0xFF15122B, "disabled");
  // Pressed: halfway between its two colours, a tenth of the overlay over it.
  const QRgb pressedMiddle = qRgb((0x47 + 0x26) / 2, (0x30 + 0x3C) / 2, (0xB6 + 0x98) / 2);
  auto over = [](int base, int top) { return static_cast<int>(base * 0.9 + top * 0.1); };
  expectNear(paintedAt({.pressed = true}, centre),
             qRgb(over(qRed(pressedMiddle), 0xB9), over(qGreen(pressedMiddle), 0xCB), over(qBlue(pressedMiddle), 0xFF)),
             "pressed");
  // From the top left corner's colour to the bottom right corner's.
  const QRgb left = paintedAt({}, QPointF(18, 25)), right = paintedAt({}, QPointF(182, 25));
  EXPECT_GT(qRed(left), qRed(right));
  EXPECT_GT(qBlue(left), qBlue(right));
  // The shadow lies under the button, not above it, and only with elevation.
  auto below = [](const ButtonState& state) {
    const int margin = static_cast<int>(FilledButtonLayer::kShadowMargin);
    const QImage image = painted(state, Qt::transparent);
    return std::pair{qAlpha(image.pixel(100 + margin, 50 + margin + 2)), qAlpha(image.pixel(100 + margin, margin - 3))};
  };
  const auto [hoveredBelow, hoveredAbove] = below({.hovered = true});
  EXPECT_GT(hoveredBelow, 40);
  EXPECT_GT(hoveredBelow, hoveredAbove);
  EXPECT_EQ(below({.pressed = true}).first, 0);
}

}  // namespace
}  // namespace kalo::app
