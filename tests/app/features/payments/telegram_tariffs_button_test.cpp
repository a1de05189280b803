// The renew button offscreen, plain and highlighted: its label in each
// language, presses by pointer and keys, the frame and glows only while
// highlighted, in the same room, and pictures of both states.
#include "app/core/i18n/app_lang.h"
#include "app/core/theme/theme.h"
#include "app/features/payments/tariffs_frame_item.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kalo::app {
namespace {

using testing::InlineView;

// Renders the button on a small page and samples pixels of the result. A test calls show() first,
// and button_ belongs to the current view, so a pointer or size taken from it must not be used
// after the next show() unless it was copied.
class TariffsButtonView : public ::testing::Test {
 protected:
  void show(bool highlighted) {
    // Destroys the old view before the new one is built. The assignment alone would build the new
    // one first and have both alive for a moment.
    view_.reset();
    view_ = std::make_unique<InlineView>(
        "Rectangle {\n"
        "  id: page\n"
        "  required property bool lit\n"
        "  color: Theme.background\n"
        "  TelegramTariffsButton { objectName: 'tariffs'; x: 70; y: 70; highlighted: page.lit }\n"
        "}",
        QVariantMap{{QStringLiteral("lit"), highlighted}}, 380, 200);
    ASSERT_TRUE(view_->root()) << view_->error();
    button_ = view_->item(QStringLiteral("tariffs"));
    ASSERT_NE(button_, nullptr);
  }
  void TearDown() override {
    // The view goes before the language is set back, so no live button has to follow that change.
    view_.reset();
    setCurrentLang(AppLang::ru);
  }
  QImage picture() {
    // Lets pending changes reach the scene before the window is grabbed. The fixed format makes
    // the pixels comparable with the 0xFF colour constants.
    QCoreApplication::processEvents();
    return view_->window().grabWindow().convertToFormat(QImage::Format_ARGB32);
  }
  // The pixel at (`x`, `y`) of the button's own box.
  QRgb at(const QImage& image, qreal x, qreal y) const { return image.pixel(button_->mapToScene({x, y}).toPoint()); }
  // Compares channel by channel and leaves alpha out. With a tolerance of 4, a red of 0x0F matches
  // 0x13 but not 0x14.
  static bool near(QRgb a, QRgb b, int tolerance = 16) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
  }
  QString label() const { return view_->item(QStringLiteral("renewButton"))->property("text").toString(); }

  std::unique_ptr<InlineView> view_;
  QQuickItem* button_ = nullptr;
};

TEST_F(TariffsButtonView, AlwaysRenewSubscriptionInTheCurrentLanguage) {
  // Shown once, before the languages change, so the label has to follow on the living button.
  show(true);
  struct Case {
    AppLang lang;
    const char* text;
  };
  for (const Case& c :
       {Case{AppLang::en, "Renew subscription"}, Case{AppLang::ru, "Продлить подписку"}, Case{AppLang::zh, "续订"}}) {
    setCurrentLang(c.lang);
    EXPECT_EQ(label(), QString::fromUtf8(c.text));
    for (const std::string& box : testing::missingGlyphs(view_->root())) ADD_FAILURE() << box;
  }
}

TEST_F(TariffsButtonView, PointerSpaceAndEnterActivateIt) {
  for (const bool highlighted : {false, true}) {
    show(highlighted);
    // Made anew in each pass, since show() has replaced the button it listens to.
    QSignalSpy activated(button_, SIGNAL(activated()));
    QTest::mouseClick(&view_->window(), Qt::LeftButton, Qt::NoModifier,
                      button_->mapToScene({button_->width() / 2, button_->height() / 2}).toPoint());
    // The keys go to the item with focus, which must be the inner button and not the outer item
    // that emits the signal.
    view_->item(QStringLiteral("renewButton"))->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&view_->window(), Qt::Key_Space);
    QTest::keyClick(&view_->window(), Qt::Key_Return);
    QTest::keyClick(&view_->window(), Qt::Key_Enter);
    // One click and three keys make four, so a press that fired twice or not at all shows in the
    // count.
    EXPECT_EQ(activated.count(), 4) << (highlighted ? "highlighted" : "plain");
  }
}

TEST_F(TariffsButtonView, PlainIsATonalButtonInItsRoom) {
  setCurrentLang(AppLang::en);
  show(false);
  const QImage image = picture();
  const qreal w = button_->width(), h = button_->height();
  EXPECT_EQ(at(image, 1.5, h / 2), Theme::backgroundRgb) << "the 3.5 px room is empty";
  EXPECT_EQ(at(image, w / 2, -6), Theme::backgroundRgb) << "no glow";
  // Samples 12 px inside the 3.5 px margin, at the left end of the button's own fill.
  EXPECT_TRUE(near(at(image, 3.5 + 12, h / 2), Theme::secondaryContainerRgb));
  EXPECT_FALSE(view_->item(QStringLiteral("tariffsFrame"))->isVisible());
}

TEST_F(TariffsButtonView, HighlightedIsADarkPillInAGlowingGradientFrame) {
  setCurrentLang(AppLang::en);
  show(false);
  // Copied by value, because the next show() destroys the button it came from.
  const QSizeF plain = button_->size();
  show(true);
  EXPECT_EQ(button_->size(), plain) << "both states take the same room";
  const QImage image = picture();
  // Half the frame's width is the middle of its stroke, so the samples stay clear of the blended
  // edges.
  const qreal w = button_->width(), h = button_->height(), half = TariffsFrameItem::kFrameWidth / 2;
  // The frame's gradient runs light blue, blue, violet from left to right.
  EXPECT_TRUE(near(at(image, half, h / 2), TariffsFrameItem::kFrameStart, 24));
  EXPECT_TRUE(near(at(image, w / 2, half), TariffsFrameItem::kFrameMiddle, 24));
  EXPECT_TRUE(near(at(image, w - half, h / 2), TariffsFrameItem::kFrameEnd, 24));
  EXPECT_TRUE(near(at(image, 3.5 + 14, h / 2), 0xFF0F0B22, 4)) << "the dark fill";
  // A pill: the frame's corner box is the page's, not the frame's.
  EXPECT_FALSE(near(at(image, 1, 1), TariffsFrameItem::kFrameStart, 40));
  // The glows tint the page around it: blue above the middle.
  const QRgb above = at(image, w / 2, -6);
  // The same point above the button that must equal the background in the plain state. Margins
  // over the background are used because a glow has no single exact colour.
  EXPECT_GT(qBlue(above), qBlue(Theme::backgroundRgb) + 30);
  EXPECT_GT(qGreen(above), qGreen(Theme::backgroundRgb) + 10);
}

TEST_F(TariffsButtonView, PicturesOfBothStates) {
  setCurrentLang(AppLang::en);
  for (const bool highlighted : {false, true}) {
    show(highlighted);
    const QImage image = picture();
    const QString name = highlighted ? QStringLiteral("tariffs-button-highlighted") : QStringLiteral("tariffs-button");
    // QImage::save() does not create missing folders and would just return false.
    QDir().mkpath(KALO_SCREENSHOT_DIR);
    EXPECT_TRUE(image.save(QDir(KALO_SCREENSHOT_DIR).filePath(name + QStringLiteral(".png"))));
    EXPECT_GT(testing::inkShare(image), 0.05);
    for (const std::string& box : testing::missingGlyphs(view_->root())) ADD_FAILURE() << box;
    for (const std::string& fault : testing::layoutFaults(view_->root())) ADD_FAILURE() << fault;
    // Only the highlighted picture is compared with a stored one. The plain one is saved and goes
    // through the general checks alone.
    if (highlighted) {
      testing::checkGolden(image, testing::goldenFolderBeside(__FILE__), QStringLiteral("tariffs-button"),
                           QStringLiteral("highlighted"));
    }
  }
}

}  // namespace
}  // namespace kalo::app
