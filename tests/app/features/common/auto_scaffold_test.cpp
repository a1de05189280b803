/*
 * Loads the screen frame into a view and compares the boxes of its parts with the layout it must
 * keep for the top bar, the footer and the chat bubble. The view tests build their QML with
 * frameQml, load it with show and find parts by object name; the expected numbers follow from the
 * 12 px side margin and the size given to show. The language is one value for the whole process,
 * so the fixture sets English before a test and Russian after it. The last test walks through the
 * languages and saves a picture of each.
 */
#include "app/core/app_info.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/frame_rule.h"
#include "app/features/common/language_flags_model.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::InlineView;

// The bound itself belongs to the one-row side, and a width just short of it, 479.9, already gives
// two rows, so the width must not be rounded before it is compared. A width of 0 gives two rows as
// well.
TEST(FrameRule, ATopBarOfExactly480PxTakesOneRow) {
  const std::pair<double, bool> cases[] = {{480, true}, {479.9, false}, {1200, true}, {0, false}};
  for (const auto& [width, oneRow] : cases) EXPECT_EQ(topBarInOneRow(width), oneRow) << width;
  EXPECT_EQ(makerNotice(), QString::fromUtf8("© 2026 ") + AppInfo::company());  // the default setting
}

// A frame with its parts around a short body: flags, two icon buttons as
// actions, the route label as the body's text.
QByteArray frameQml(const QByteArray& screen, bool withActions) {
  // The screen name goes between QML quotes as it is, so callers pass plain words or an empty
  // string. The inner flags reach the model through the id frame, and the property is required:
  // creation fails unless show supplies it. Without actions the flags are left out too, which is
  // how a test gets a frame with no top bar.
  return "AutoScaffold {\n"
         "  id: frame\n"
         "  required property LanguageFlagsModel languageFlags\n"
         "  screen: \"" +
         screen + "\"\n" +
         (withActions ? "  flags: [ LanguageFlags { flags: frame.languageFlags } ]\n"
                        "  actions: [ Row { spacing: 4\n"
                        "    AccountButton { objectName: \"one\"; sheetState: null; grannyMode: false }\n"
                        "    AccountButton { objectName: \"two\"; sheetState: null; grannyMode: true } } ]\n"
                      : "") +
         "  ConnectedRouteLabel { anchors.centerIn: parent; width: 300; country: \"de\"; technology: \"VLESS\"; "
         "several: true }\n"
         "}\n";
}

class AutoScaffoldView : public ::testing::Test {
 protected:
  AutoScaffoldView() {
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
    setCurrentLang(AppLang::en);
  }
  ~AutoScaffoldView() override { setCurrentLang(AppLang::ru); }

  // The view gets a plain pointer to flags_, which the fixture keeps, so a view must not outlive
  // its test. A failed EXPECT in here is recorded but does not stop the caller; that is why each
  // test asserts the root again before it uses it.
  std::unique_ptr<InlineView> show(const QByteArray& screen, bool withActions, int width, int height = 360) {
    auto view = std::make_unique<InlineView>(
        frameQml(screen, withActions),
        QVariantMap{{"languageFlags", QVariant::fromValue(static_cast<QObject*>(&flags_))}}, width, height);
    EXPECT_TRUE(view->root()) << view->error();
    return view;
  }

  // Members are destroyed from the last to the first: the model goes before the container it
  // refers to, and the folder goes last because the notifier in the container may still open its
  // store there.
  QTemporaryDir dir_;
  ProviderContainer providers_;
  LanguageFlagsModel flags_{providers_};
};

// The view starts at 600 px and is then resized, so the choice of rows must follow a live change
// of width. A bar of 480 needs a root of 504, one of 479.9 a root of 503.9.
TEST_F(AutoScaffoldView, PutsTheUpdateNoticeInTheRowFromA480PxBarAndUnderItBelow) {
  struct Case {
    double barWidth;
    bool oneRow;
  };
  for (const Case c : {Case{480, true}, Case{479.9, false}}) {
    auto view = show("", true, 600);
    ASSERT_TRUE(view->root());
    view->root()->setWidth(c.barWidth + 24);  // 12 px each side
    // Qt Quick puts some layout work off until the event loop runs; boxes read before that could
    // still be those of the old width.
    QCoreApplication::processEvents();
    QQuickItem* bar = view->item("topBar");
    QQuickItem* notice = view->item("updateNotice");
    QQuickItem* flags = view->item("flagsSlot");
    QQuickItem* actions = view->item("actionsSlot");
    ASSERT_TRUE(bar && notice && flags && actions);
    EXPECT_EQ(view->root()->property("oneRow").toBool(), c.oneRow) << c.barWidth;
    const QRectF barBox = InlineView::box(bar), noticeBox = InlineView::box(notice);
    const QRectF flagsBox = InlineView::box(flags), actionsBox = InlineView::box(actions);
    EXPECT_DOUBLE_EQ(barBox.left(), 12);
    EXPECT_DOUBLE_EQ(flagsBox.left(), 12);
    EXPECT_NEAR(actionsBox.right(), barBox.right(), 0.01) << c.barWidth;  // actions at the end
    EXPECT_NEAR(flagsBox.center().y(), actionsBox.center().y(), 0.5);     // flags and actions share a row
    if (c.oneRow) {
      EXPECT_DOUBLE_EQ(noticeBox.left(), flagsBox.right() + 8);
      EXPECT_NEAR(noticeBox.right(), actionsBox.left(), 0.01);  // filling between
      // The notice must not make a single row higher than the flags.
      EXPECT_DOUBLE_EQ(bar->height(), flags->height());
    } else {
      EXPECT_DOUBLE_EQ(noticeBox.left(), 12);
      EXPECT_DOUBLE_EQ(noticeBox.top(), flagsBox.bottom());  // the second row
    }
    // Holds in both cases: when the notice takes a second row, the higher bar pushes the body down
    // by as much.
    EXPECT_DOUBLE_EQ(view->item("body")->y(), bar->height());
  }
}

TEST_F(AutoScaffoldView, ScalesTheActionsDownToFitANarrowBar) {
  auto view = show("", true, 220);
  ASSERT_TRUE(view->root());
  QQuickItem* actions = view->item("actionsSlot");
  ASSERT_TRUE(actions);
  const QRectF actionsBox = InlineView::box(actions), flagsBox = InlineView::box(view->item("flagsSlot"));
  // Proves that the actions really had to shrink. Without this check the two below would also pass
  // for actions that are narrow enough at full size.
  EXPECT_LT(actions->scale(), 1);
  EXPECT_GE(actionsBox.left() + 0.01, flagsBox.right()) << "the actions overlap the flags";
  // The right edge stays at 208 however small the scale is, so the shrinking has to start from the
  // right end.
  EXPECT_NEAR(actionsBox.right(), 220 - 12, 0.01);
}

TEST_F(AutoScaffoldView, WithoutActionsHasNoTopBarAndTheNoticeFloatsTopLeft) {
  auto view = show("login", false, 600);
  ASSERT_TRUE(view->root());
  // The bar is still there as an item and is only hidden, so the next check matters: a hidden bar
  // must not hold back room above the body.
  EXPECT_FALSE(view->item("topBar")->isVisible());
  EXPECT_DOUBLE_EQ(view->item("body")->y(), 0);
  const QRectF notice = InlineView::box(view->item("updateNotice"));
  EXPECT_DOUBLE_EQ(notice.left(), 12);
  EXPECT_DOUBLE_EQ(notice.top(), 0);
}

TEST_F(AutoScaffoldView, ShowsTheBubbleAndKeepsTheNoticeClearOfItOnANamedScreenOnly) {
  struct Case {
    const char* screen;
    bool bubble;
    bool stars;
  };
  // An empty name shows neither extra, a login screen the bubble alone, and home the bubble and
  // the stars.
  for (const Case c : {Case{"", false, false}, Case{"login", true, false}, Case{"home", true, true}}) {
    auto view = show(c.screen, false, 600, 400);
    ASSERT_TRUE(view->root());
    QQuickItem* bubble = view->item("chatBubble");
    QQuickItem* maker = view->item("makerNotice");
    QQuickItem* footer = view->item("footer");
    ASSERT_TRUE(bubble && maker && footer);
    EXPECT_EQ(bubble->isVisible(), c.bubble) << c.screen;
    const QRectF makerBox = InlineView::box(maker), footerBox = InlineView::box(footer);
    EXPECT_NEAR(makerBox.center().x(), 300, 0.5) << c.screen;  // centred over the whole width
    EXPECT_DOUBLE_EQ(footerBox.bottom(), 400 - 10);
    if (c.bubble) {
      const QRectF bubbleBox = InlineView::box(bubble);
      // In numbers: the bubble ends at x 584 and, with the footer's bottom at 390, at y 380. The
      // maker's notice stays centred on 300 and must end by 518 to keep clear of the bubble.
      EXPECT_DOUBLE_EQ(bubbleBox.right(), 600 - 12 - 4);
      EXPECT_DOUBLE_EQ(bubbleBox.bottom(), footerBox.bottom() - 10);
      EXPECT_LE(makerBox.right(), 600 - 12 - 70);
    }
    bool stars = false;
    // The stars are looked for among the direct children by the value of a property. A child
    // without that property gives an invalid variant, whose toInt is 0, so it is passed over; if
    // no child matches, stars stays false.
    for (QQuickItem* child : view->root()->childItems()) {
      if (child->property("stars").toInt() == 52) stars = child->isVisible();
    }
    EXPECT_EQ(stars, c.stars) << c.screen;
  }
}

TEST_F(AutoScaffoldView, ScalesTheMakerNoticeDownToFitBetweenItsClearances) {
  auto view = show("login", false, 200);
  ASSERT_TRUE(view->root());
  QQuickItem* maker = view->item("makerNotice");
  const QRectF box = InlineView::box(maker);
  EXPECT_LT(maker->scale(), 1);
  // At 200 px the two clearances leave only the span from 82 to 118, 36 px around the centre. Half
  // a pixel is allowed for rounding on each side.
  EXPECT_GE(box.left() + 0.5, 12 + 70);
  EXPECT_LE(box.right() - 0.5, 200 - 12 - 70);
}

// The frame with a top bar on either side of the 480 px rule, in each
// language: saved, checked for ink and missing glyphs.
TEST_F(AutoScaffoldView, Screenshots) {
  const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
  QDir().mkpath(folder);
  // Whole widths, as show takes integers: the windows are 504 and 503 px wide, one on each side of
  // the rule.
  for (int barWidth : {480, 479}) {
    auto view = show("home", true, barWidth + 24, 320);
    ASSERT_TRUE(view->root());
    // One view serves all the languages, so each picture after the first also shows that texts
    // already on screen change with the language.
    for (AppLang lang : kAppLangs) {
      providers_.read(appLangProvider).choose(lang);
      QTest::qWait(300);  // the label's entrance ends
      const QImage image = view->window().grabWindow();
      ASSERT_FALSE(image.isNull());
      const QString name = QStringLiteral("frame-%1-%2").arg(barWidth).arg(langCode(lang));
      ASSERT_TRUE(image.save(folder + "/" + name + ".png"));
      EXPECT_GT(testing::inkShare(image), 0.01) << name.toStdString() << ": blank";
      // Adds a failure for each missing glyph without ending the test, so one run reports the gaps
      // of every language and width.
      for (const std::string& box : testing::missingGlyphs(view->root())) {
        ADD_FAILURE() << name.toStdString() << ": no glyphs for " << box;
      }
    }
  }
}

}  // namespace
}  // namespace kalo::app
