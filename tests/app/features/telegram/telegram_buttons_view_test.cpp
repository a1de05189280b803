// The Telegram row offscreen: its three round links in order, one button
// each for screen readers, the tooltip on hover, keyboard focus and its
// ring, presses by pointer and keys, and pictures in each language and
// against the committed ones.
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/telegram/round_link_disc.h"
#include "app/features/telegram/telegram_buttons_model.h"
#include "tests/app/support/fake_launcher.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace kalo::app {
namespace {

using testing::FakeLauncher;
using testing::InlineView;

// Builds the row in a small QML page over a live TelegramButtonsModel and sends it real pointer
// and key events through its window. The model opens links through launcher_, which records them,
// so a press is checked by what links() returns and a look by the pixels of picture(). The fixture
// fixes the language before it makes the model and the view, and the tests first assert that the
// page has a root, because the later steps need its items. The array gives the links from left to
// right, and the tests rely on that order for the gaps and for the tooltips.
constexpr const char* kLinks[] = {"telegramBot", "telegramChat", "telegramChannel"};

class TelegramButtonsView : public ::testing::Test {
 protected:
  // The language provider is overridden before the model is made, since the model gets the
  // container in its constructor. The preferences lie in a temporary folder, so a language chosen
  // in a test stays out of the user's own.
  TelegramButtonsView() {
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(prefs_.path()); });
    });
    setCurrentLang(AppLang::en);
    model_ = std::make_unique<TelegramButtonsModel>(providers_, TargetPlatform::linux, launcher_.opener());
    // The page declares the model as a required property, so it must be among the initial values
    // or QML does not create the page. Only a plain pointer is passed: model_ has to outlive
    // view_.
    view_ = std::make_unique<InlineView>(
        "Rectangle {\n"
        "  id: page\n"
        "  required property TelegramButtonsModel buttons\n"
        "  color: Theme.background\n"
        "  TelegramButtons { objectName: 'row'; x: 45; y: 30; model: page.buttons }\n"
        "}",
        QVariantMap{{QStringLiteral("buttons"), QVariant::fromValue(static_cast<QObject*>(model_.get()))}}, 300, 150);
  }
  // The view goes first, so that no binding is left to react when the language changes. The
  // language is set through a free function and outlives the fixture, hence the explicit change
  // back to Russian.
  ~TelegramButtonsView() override {
    view_.reset();
    setCurrentLang(AppLang::ru);
  }

  QQuickItem* link(const char* name) const { return view_->item(QString::fromLatin1(name)); }
  // Pending events run first, so a change of focus or language reaches the items before the grab.
  // One fixed format keeps pixel reads alike on every platform.
  QImage picture() {
    QCoreApplication::processEvents();
    return view_->window().grabWindow().convertToFormat(QImage::Format_ARGB32);
  }
  // The pixel 1 px inside the top of `name`'s circle, where its ring lies.
  static QRgb ringSpot(const QImage& image, QQuickItem* item) {
    // Scene coordinates are used directly as image pixels, which fits only at a device pixel ratio
    // of 1.
    return image.pixel(item->mapToScene({item->width() / 2, 1}).toPoint());
  }
  // Compares the three colour channels one by one and ignores alpha. The limit is inclusive: with
  // 24, a red of 100 is near 124 but not 125.
  static bool near(QRgb a, QRgb b, int tolerance = 24) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
  }
  std::vector<QString> links() const {
    std::vector<QString> out;
    for (const QUrl& url : launcher_.links) out.push_back(url.toString());
    return out;
  }

  // Members are destroyed from the last to the first, so the model goes before the launcher and
  // the container it was given, and the folder goes last.
  QTemporaryDir prefs_;
  ProviderContainer providers_;
  FakeLauncher launcher_{FakeLauncher::Answer::opened, FakeLauncher::Install::none};
  std::unique_ptr<TelegramButtonsModel> model_;
  std::unique_ptr<InlineView> view_;
};

TEST_F(TelegramButtonsView, ThreeRoundLinksInARow18PxApart) {
  ASSERT_TRUE(view_->root()) << view_->error();
  QQuickItem* row = view_->item(QStringLiteral("row"));
  // Holds the right edge of the link before, so the gap is checked from the second link on.
  qreal right = 0;
  qreal widths = 0;
  for (int i = 0; i < 3; ++i) {
    QQuickItem* item = link(kLinks[i]);
    ASSERT_NE(item, nullptr) << kLinks[i];
    if (i > 0) {
      EXPECT_DOUBLE_EQ(item->x() - right, 18) << kLinks[i];
    }
    right = item->x() + item->width();
    widths += item->width();
    EXPECT_GE(item->width(), RoundLinkDisc::kDiameter);
    EXPECT_GT(item->height(), RoundLinkDisc::kDiameter + 7);
  }
  // Three links have two gaps, so 36 px are added to their widths; padding at either end would
  // fail here.
  EXPECT_DOUBLE_EQ(row->width(), widths + 2 * 18) << "as wide as its content";
}

TEST_F(TelegramButtonsView, EachIsOneButtonNamedByItsTooltipThatShowsOnHover) {
  ASSERT_TRUE(view_->root()) << view_->error();
  const QString tips[] = {model_->botTooltip(), model_->chatTooltip(), model_->channelTooltip()};
  for (int i = 0; i < 3; ++i) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(link(kLinks[i]));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    EXPECT_EQ(node->text(QAccessible::Name), tips[i]);
    EXPECT_EQ(node->childCount(), 0) << "icon, badge and label are part of the button";
  }

  QQuickItem* chat = link("telegramChat");
  QObject* tip = nullptr;
  // The tooltip's C++ class is private to Qt Quick Controls, so it is found by its class name
  // among the link's descendants.
  for (QObject* child : chat->findChildren<QObject*>()) {
    if (child->inherits("QQuickToolTip")) tip = child;
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_FALSE(tip->property("visible").toBool());
  QTest::mouseMove(&view_->window(), chat->mapToScene({chat->width() / 2, 20}).toPoint());
  // The tooltip may appear with a delay, so the test waits for up to 5 s instead of looking once.
  EXPECT_TRUE(testing::runUntil([tip] { return tip->property("visible").toBool(); }, 5000));
  EXPECT_EQ(tip->property("text").toString(), model_->chatTooltip());
}

TEST_F(TelegramButtonsView, TheRingFollowsTheKeyboardFocus) {
  ASSERT_TRUE(view_->root()) << view_->error();
  QQuickItem* bot = link("telegramBot");
  QQuickItem* chat = link("telegramChat");
  const QRgb ring = RoundLinkDisc::kRing;
  QImage image = picture();
  // Without focus no link may show the ring's colour at that spot, or the later matches would
  // prove nothing.
  for (const char* name : kLinks) EXPECT_FALSE(near(ringSpot(image, link(name)), ring)) << name;

  // The reason tells the item that the focus came from the keyboard, which is the case the ring is
  // for.
  bot->forceActiveFocus(Qt::TabFocusReason);
  image = picture();
  EXPECT_TRUE(near(ringSpot(image, bot), ring));
  EXPECT_FALSE(near(ringSpot(image, chat), ring));

  // A real key press lets Qt choose the next item, so this checks the tab order as well as the
  // ring.
  QTest::keyClick(&view_->window(), Qt::Key_Tab);
  ASSERT_TRUE(chat->hasActiveFocus()) << "Tab goes on to the chat";
  image = picture();
  EXPECT_FALSE(near(ringSpot(image, bot), ring)) << "the ring leaves with the focus";
  EXPECT_TRUE(near(ringSpot(image, chat), ring));

  view_->root()->forceActiveFocus();
  image = picture();
  EXPECT_FALSE(near(ringSpot(image, chat), ring));
}

TEST_F(TelegramButtonsView, PointerSpaceAndEnterOpenTheLink) {
  ASSERT_TRUE(view_->root()) << view_->error();
  QQuickItem* bot = link("telegramBot");
  QQuickItem* channel = link("telegramChannel");
  QTest::mouseClick(&view_->window(), Qt::LeftButton, Qt::NoModifier,
                    bot->mapToScene({bot->width() / 2, 26}).toPoint());
  // Space, Return and the keypad's Enter are separate keys to Qt, and each has to open the link
  // once.
  channel->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&view_->window(), Qt::Key_Space);
  QTest::keyClick(&view_->window(), Qt::Key_Return);
  QTest::keyClick(&view_->window(), Qt::Key_Enter);
  const QString channelLink = model_->link(TelegramButtonsModel::Channel);
  // The whole list is compared in order, so a press that opened a link twice would fail as well as
  // one that opened none.
  EXPECT_EQ(links(),
            (std::vector<QString>{model_->link(TelegramButtonsModel::Bot), channelLink, channelLink, channelLink}));
}

TEST_F(TelegramButtonsView, PicturesInEachLanguage) {
  ASSERT_TRUE(view_->root()) << view_->error();
  for (const AppLang lang : kAppLangs) {
    // The language changes through the provider under a view that stays open, so the texts have to
    // follow in place.
    providers_.read(appLangProvider).choose(lang);
    const QImage image = picture();
    QDir().mkpath(KALO_SCREENSHOT_DIR);
    const QString name = QStringLiteral("telegram-buttons-") + langCode(lang) + QStringLiteral(".png");
    EXPECT_TRUE(image.save(QDir(KALO_SCREENSHOT_DIR).filePath(name)));
    EXPECT_GT(testing::inkShare(image), 0.05) << name.toStdString();
    // These failures do not end the test, so the remaining languages still get their pictures and
    // checks.
    for (const std::string& box : testing::missingGlyphs(view_->root())) ADD_FAILURE() << box;
    for (const std::string& fault : testing::layoutFaults(view_->root())) ADD_FAILURE() << fault;
  }
}

TEST_F(TelegramButtonsView, MatchesTheCommittedPictures) {
  ASSERT_TRUE(view_->root()) << view_->error();
  const QString golden = testing::goldenFolderBeside(__FILE__);
  testing::checkGolden(picture(), golden, QStringLiteral("telegram-buttons"), QStringLiteral("row"));
  // The focused picture comes second because nothing takes the focus away again.
  link("telegramChat")->forceActiveFocus(Qt::TabFocusReason);
  testing::checkGolden(picture(), golden, QStringLiteral("telegram-buttons"), QStringLiteral("row-chat-focused"));
}

}  // namespace
}  // namespace kalo::app
