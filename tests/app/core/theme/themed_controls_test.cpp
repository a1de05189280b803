// The app's own controls in each state, pictured: the filled, tonal, text,
// icon and outlined buttons normal, hovered, with keyboard focus, pressed
// and disabled, the switch row on, off, pressed, focused and disabled, and
// the form field empty, filled, focused and disabled. Each
// picture lands under the screenshots folder; the test checks what a state
// changes where it shows.
#include "app/core/motion/reduced_motion.h"
#include "app/core/theme/theme.h"
#include "tests/app/core/theme/qml_snippet.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/screen_checks.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::QmlSnippet;

// A row of one control in five states; `Control` is the component, `label`
// its text.
QByteArray buttonRow(const QByteArray& control, const QByteArray& label) {
  QByteArray row = "Rectangle {\n color: Theme.background\n Row {\n x: 24; y: 24; spacing: 24\n";
  const char* states[] = {"normal", "hovered", "focused", "pressed", "disabled"};
  for (const char* state : states) {
    row += " " + control + " { objectName: '" + state + "'; text: '" + label + "'; hoverEnabled: true";
    if (QByteArray(state) == "pressed") row += "; down: true";
    if (QByteArray(state) == "disabled") row += "; enabled: false";
    row += " }\n";
  }
  return row + " }\n}";
}

// Shows the five states: the pointer over the hovered one, keyboard focus
// on the focused one; saves the picture as `name`.
QImage picture(QmlSnippet& snippet, const QString& name) {
  auto* hovered = snippet.find<QQuickItem>("hovered");
  auto* focused = snippet.find<QQuickItem>("focused");
  if (focused != nullptr) focused->forceActiveFocus(Qt::TabFocusReason);
  if (hovered != nullptr) {
    QTest::mouseMove(&snippet.view(), hovered->mapToScene({hovered->width() / 2, hovered->height() / 2}).toPoint());
  }
  QCoreApplication::processEvents();
  const QImage image = snippet.view().grabWindow();
  QDir().mkpath(KALO_SCREENSHOT_DIR);
  EXPECT_TRUE(image.save(QDir(KALO_SCREENSHOT_DIR).filePath(name + ".png")));
  EXPECT_GT(testing::inkShare(image), 0.01) << name.toStdString();
  for (const std::string& box : testing::missingGlyphs(snippet.root())) ADD_FAILURE() << box;
  return image;
}

QRgb centreOf(const QImage& image, QQuickItem* item) {
  return image.pixel(item->mapToScene({item->width() / 2, 6}).toPoint());
}

TEST(ThemedControls, FilledButtonInEachState) {
  QmlSnippet snippet(buttonRow("FilledButton", "Sign in  →"), {900, 120});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  const QImage image = picture(snippet, "theme-filled-button");
  auto* normal = snippet.find<QQuickItem>("normal");
  EXPECT_GE(normal->width(), 64);
  EXPECT_EQ(normal->height(), 50);
  EXPECT_TRUE(snippet.find<QQuickItem>("hovered")->property("hovered").toBool());
  EXPECT_TRUE(snippet.find<QQuickItem>("focused")->property("visualFocus").toBool());
  // The fill of each state, seen in the middle of its top edge.
  const QRgb plain = centreOf(image, normal), lit = centreOf(image, snippet.find<QQuickItem>("hovered"));
  const QRgb off = centreOf(image, snippet.find<QQuickItem>("disabled"));
  EXPECT_NE(plain, lit);
  EXPECT_NEAR(qRed(off), 0x15, 6);
  EXPECT_NEAR(qBlue(off), 0x2B, 6);
  // The focused one wears the 3 px focus colour inside its edge.
  auto* focused = snippet.find<QQuickItem>("focused");
  const QRgb edge = image.pixel(focused->mapToScene({focused->width() / 2, 1}).toPoint());
  EXPECT_EQ(edge, Theme::accentRgb);
}

TEST(ThemedControls, TextIconAndOutlinedButtonsInEachState) {
  struct Case {
    QByteArray control, label;
    QString picture;
  };
  for (const Case& c : {Case{"FramedTextButton", "Get a new code", "theme-text-button"},
                        Case{"FramedIconButton", "⎘", "theme-icon-button"},
                        Case{"OutlinedFramedButton", "Try again", "theme-outlined-button"}}) {
    QmlSnippet snippet(buttonRow(c.control, c.label), {900, 100});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    const QImage image = picture(snippet, c.picture);
    auto* focused = snippet.find<QQuickItem>("focused");
    auto* normal = snippet.find<QQuickItem>("normal");
    const QPointF edge(focused->width() / 2, 1);
    EXPECT_EQ(image.pixel(focused->mapToScene(edge).toPoint()), Theme::accentRgb) << c.picture.toStdString();
    EXPECT_NE(image.pixel(normal->mapToScene(edge).toPoint()), Theme::accentRgb) << c.picture.toStdString();
  }
}

// The tonal button and the switch row are drawn by the app alone: their
// pictures are kept as golden images too, taken with animations off so that
// a press shows its end at once.
class StillControls : public ::testing::Test {
 protected:
  StillControls() { ReducedMotion::instance().set(true); }
  ~StillControls() override { ReducedMotion::instance().set(false); }
};

TEST_F(StillControls, TonalButtonInEachState) {
  QmlSnippet snippet(buttonRow("TonalButton", "Allow notifications"), {1100, 100});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  const QImage image = picture(snippet, "theme-tonal-button");
  auto* normal = snippet.find<QQuickItem>("normal");
  auto* focused = snippet.find<QQuickItem>("focused");
  EXPECT_EQ(normal->height(), 50);
  EXPECT_EQ(centreOf(image, normal), Theme::secondaryContainerRgb);
  EXPECT_NE(centreOf(image, snippet.find<QQuickItem>("hovered")), Theme::secondaryContainerRgb);
  EXPECT_NE(centreOf(image, snippet.find<QQuickItem>("disabled")), Theme::secondaryContainerRgb) << "faded";
  EXPECT_EQ(image.pixel(focused->mapToScene({focused->width() / 2, 1}).toPoint()), Theme::accentRgb);
  testing::checkGolden(image, testing::goldenFolderBeside(__FILE__), QStringLiteral("theme"),
                       QStringLiteral("tonal-button"));
}

TEST_F(StillControls, SwitchRowOnOffPressedFocusedAndDisabled) {
  QmlSnippet snippet(
      "Rectangle {\n color: Theme.surfaceContainerLow\n Column {\n x: 24; y: 24; spacing: 8\n"
      " SwitchRow { objectName: 'on'; width: 420; text: 'News and offers'; subtitle: 'Messages from the Kalo team';"
      " checked: true }\n"
      " SwitchRow { objectName: 'off'; width: 420; text: 'News and offers'; subtitle: 'Messages from the Kalo team' }\n"
      " SwitchRow { objectName: 'pressed'; width: 420; text: 'Pressed'; checked: true; down: true }\n"
      " SwitchRow { objectName: 'focused'; width: 420; text: 'Focused' }\n"
      " SwitchRow { objectName: 'disabled'; width: 420; text: 'Disabled'; checked: true; enabled: false }\n"
      " }\n}",
      {470, 380});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  const QImage image = picture(snippet, "theme-switch-row");
  const auto trackAt = [&](const char* row, QPointF at) {
    auto* track = testing::findItem(snippet.find<QQuickItem>(row), "switchTrack");
    return image.pixel(track->mapToScene(at).toPoint());
  };
  // On: a violet track, the thumb at the right end; off: the dark track
  // with its outline, the thumb at the left.
  EXPECT_EQ(trackAt("on", {10, 16}), Theme::primaryRgb);
  EXPECT_EQ(trackAt("on", {36, 16}), Theme::onPrimaryRgb);
  EXPECT_EQ(trackAt("off", {36, 16}), Theme::surfaceContainerHighestRgb);
  EXPECT_EQ(trackAt("off", {26, 0}), Theme::outlineRgb);
  EXPECT_EQ(testing::findItem(snippet.find<QQuickItem>("pressed"), "switchThumb")->width(), 28);
  auto* focused = snippet.find<QQuickItem>("focused");
  EXPECT_EQ(image.pixel(focused->mapToScene({focused->width() / 2, 1}).toPoint()), Theme::accentRgb);
  EXPECT_NE(trackAt("disabled", {10, 16}), Theme::primaryRgb) << "faded";
  testing::checkGolden(image, testing::goldenFolderBeside(__FILE__), QStringLiteral("theme"),
                       QStringLiteral("switch-row"));
}

TEST(ThemedControls, TextFieldEmptyFilledFocusedAndDisabled) {
  QmlSnippet snippet(
      "Rectangle {\n color: Theme.background\n Column {\n x: 24; y: 24; spacing: 16\n"
      " ThemedTextField { objectName: 'empty'; width: 360; placeholderText: 'Telegram ID, username or e-mail' }\n"
      " ThemedTextField { objectName: 'filled'; width: 360; text: '123456789' }\n"
      " ThemedTextField { objectName: 'focused'; width: 360; placeholderText: 'Code' }\n"
      " ThemedTextField { objectName: 'disabled'; width: 360; text: '123456789'; enabled: false }\n"
      " }\n}",
      {420, 300});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  const QImage image = picture(snippet, "theme-text-field");
  auto* empty = snippet.find<QQuickItem>("empty");
  auto* focused = snippet.find<QQuickItem>("focused");
  EXPECT_EQ(empty->height(), 50);
  // The dark field, its 1 px outline, and the 3 px focus colour when focused.
  EXPECT_EQ(image.pixel(empty->mapToScene({empty->width() - 40, 25}).toPoint()), Theme::surfaceContainerLowRgb);
  EXPECT_EQ(image.pixel(empty->mapToScene({empty->width() / 2, 0}).toPoint()), Theme::outlineRgb);
  EXPECT_EQ(image.pixel(focused->mapToScene({focused->width() / 2, 2}).toPoint()), Theme::accentRgb);
  EXPECT_NE(image.pixel(empty->mapToScene({empty->width() / 2, 2}).toPoint()), Theme::accentRgb);
}

}  // namespace
}  // namespace kalo::app
