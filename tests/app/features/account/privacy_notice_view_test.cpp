// The privacy notice as the session gate shows it at a first start,
// offscreen: where the keyboard focus starts and what Enter does, the
// policy link, the flags switching every text at once, and pictures in
// each language and at a small window, checked for missing glyphs and
// controls out of place.
#include "app/core/brand/brand.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/snack_host.h"
#include "app/core/storage/preferences.h"
#include "app/core/theme/theme.h"
#include "app/features/account/privacy_notice.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/auth/session_gate.h"
#include "app/qml_module.h"
#include "tests/app/support/fake_launcher.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/waits.h"
#include "tests/app/support/window_driver.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using testing::FakeLauncher;
using testing::runUntil;

// Loads the session gate's view into a real window and works it as a user would, by clicks and
// keys, then compares what is drawn with the notifier, the gate and the stored value. NoticeWindow
// replaces the sign-in, privacy and language providers, builds the gate from them and only then
// loads the QML. Its store starts empty, which is why the gate stops at the privacy notice. Tests
// first check that the QML loaded or wait for the notice, and after that look up items by name.
class StillAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
};

// A first start of the gate's view over a store of its own, in English,
// animations off unless asked for.
class NoticeWindow {
 public:
  // Language and motion are set before the QML loads, so the first frame already has them.
  explicit NoticeWindow(QSize size = {460, 720}, bool reducedMotion = true) {
    setCurrentLang(AppLang::en);
    ReducedMotion::instance().set(reducedMotion);
    providers_.override(authNotifierProvider, [](ProviderContainer& c) { return std::make_unique<StillAuth>(c); });
    // The privacy choice and the language are opened from the same folder, as two entries of one
    // store.
    providers_.override(privacyNoticeProvider, [this](ProviderContainer&) {
      return std::make_unique<PrivacyNoticeSeen>([this] { return Preferences::open(prefs_.path()); });
    });
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(prefs_.path()); });
    });
    // Built after the overrides, so the gate works with the replaced providers.
    gate_ = std::make_unique<SessionGate>(providers_);
    view_.setColor(QColor::fromRgba(Theme::backgroundRgb));
    // Initial properties take effect only when set before the source is loaded.
    view_.setInitialProperties({{"gate", QVariant::fromValue(static_cast<QObject*>(gate_.get()))}});
    view_.setSource(qmlViewUrl("SessionGateView"));
    // Makes the root item follow the window, so the size passed in is the size the layout gets.
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    view_.resize(size);
    view_.show();
    driver.drive(&view_);
  }
  ~NoticeWindow() {
    ReducedMotion::instance().set(false);
    setCurrentLang(AppLang::ru);
  }
  // The provider overrides capture this object's address, so a copy would still lead to the first
  // one's folder.
  NoticeWindow(const NoticeWindow&) = delete;
  NoticeWindow& operator=(const NoticeWindow&) = delete;

  bool ready() const { return view_.status() == QQuickView::Ready; }
  // An empty error list gives a default error here, so the call is fine after a good load too.
  std::string errors() const { return view_.errors().value(0).toString().toStdString(); }
  bool waitForNotice() {
    return runUntil([this] { return driver.shows("acceptPrivacy"); }, 5000);
  }
  QQuickView& view() { return view_; }
  SessionGate& gate() { return *gate_; }
  PrivacyNoticeSeen& seen() { return providers_.read(privacyNoticeProvider); }
  // Opens the store anew, so it tells what was written and not what the notifier remembers.
  std::optional<Preferences::Value> stored() const { return Preferences::open(prefs_.path())->get(kPrivacyNoticeKey); }
  QRectF box(const char* name) const {
    // A missing item gives an empty box, which then fails the size and position checks.
    QQuickItem* item = driver.item(name);
    return item != nullptr ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
  }
  // The notice's texts as they show, top to bottom; the maker's line,
  // which no language changes, left out.
  std::vector<QString> texts() const {
    std::vector<QString> out;
    collect(driver.item("privacyNotice"), out);
    return out;
  }

  testing::WindowDriver driver;

 private:
  // Walks depth first, an item's own text before its children's, so positions in the list follow
  // the order of the items. A hidden item drops its whole branch.
  static void collect(QQuickItem* item, std::vector<QString>& out) {
    if (item == nullptr || !item->isVisible() || item->objectName() == "makerNotice") return;
    // Compared by class name because Qt keeps this class private; types derived from it match as
    // well.
    if (item->inherits("QQuickText") && item->objectName() != "itemIcon")
      out.push_back(item->property("text").toString());
    for (QQuickItem* child : item->childItems()) collect(child, out);
  }

  // Members are destroyed from the last to the first: the view goes before the gate it shows, and
  // the folder stays until the providers are gone.
  QTemporaryDir prefs_;
  ProviderContainer providers_;
  std::unique_ptr<SessionGate> gate_;
  QQuickView view_;
};

TEST(PrivacyNoticeView, ContinueHasTheFocusAndTheEnterKeysAccept) {
  // Return is the main key and Enter the one on the number pad; Qt reports them as different keys.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    // A new window with an empty store for each key, since an acceptance would keep the notice
    // from showing again.
    NoticeWindow window;
    ASSERT_TRUE(window.ready()) << window.errors();
    ASSERT_TRUE(window.waitForNotice());
    EXPECT_TRUE(window.driver.focused("acceptPrivacy")) << key;
    QTest::keyClick(&window.view(), key);
    // These three are read straight after the key, with no settle(): state, screen and store have
    // all changed by then.
    EXPECT_TRUE(window.seen().accepted()) << key;
    EXPECT_EQ(window.gate().screen(), SessionGate::Screen::Restoring) << key;
    EXPECT_EQ(window.stored(), Preferences::Value(true)) << key;
    // The notice is still leaving when the gate has moved on, so its button is looked for only
    // after this.
    testing::settle();
    EXPECT_FALSE(window.driver.shows("acceptPrivacy")) << key;
  }
}

TEST(PrivacyNoticeView, ThePolicyLinkOpensThePageOfTheLanguageAndAFailureShowsNothing) {
  FakeLauncher launcher;
  NoticeWindow window;
  ASSERT_TRUE(window.ready()) << window.errors();
  ASSERT_TRUE(window.waitForNotice());
  int snacks = 0;
  QObject::connect(&SnackHost::instance(), &SnackHost::shown, [&] { ++snacks; });

  struct Case {
    const char* flag;
    FakeLauncher::Answer answer;
    const char* fragment;
  };
  // Chinese leads to the English part of the page. It comes after Russian, so its "#en" cannot be
  // a leftover of the previous round.
  for (const Case& c : std::vector<Case>{
           {"flag_en", FakeLauncher::Answer::opened, "#en"},
           {"flag_ru", FakeLauncher::Answer::refused, "#ru"},
           {"flag_zh", FakeLauncher::Answer::throws, "#en"},
       }) {
    window.driver.click(c.flag);
    launcher.answer = c.answer;
    // Emptied before the click, so a count of one means this click opened exactly one link.
    launcher.links.clear();
    window.driver.click("privacyPolicy");
    testing::settle();
    ASSERT_EQ(launcher.links.size(), 1u) << c.flag;
    EXPECT_EQ(launcher.links[0].toString(), Brand::privacyPolicy()) << c.flag;
    EXPECT_TRUE(launcher.links[0].toString().endsWith(QStringLiteral("/privacy/") + c.fragment)) << c.flag;
    EXPECT_EQ(window.gate().screen(), SessionGate::Screen::Privacy) << c.flag << ": the notice stays";
  }
  // Covers all three rounds, including the refused and the throwing one.
  EXPECT_EQ(snacks, 0);
  EXPECT_FALSE(window.seen().accepted());
}

TEST(PrivacyNoticeView, TheFlagsSwitchEveryTextAtOnce) {
  NoticeWindow window;
  ASSERT_TRUE(window.ready()) << window.errors();
  ASSERT_TRUE(window.waitForNotice());
  const std::vector<QString> english = window.texts();
  // The title, the lead, six titles and texts, the closing line, two buttons.
  ASSERT_EQ(english.size(), 17u);
  EXPECT_EQ(english.front(), "Your data");
  EXPECT_EQ(english.back(), "Continue");

  struct Case {
    const char* flag;
    std::vector<std::pair<std::size_t, QString>> some;  // position, text
  };
  for (const Case& c : std::vector<Case>{
           {"flag_ru",
            {{0, "Ваши данные"},
             {6, "Качество связи"},
             {14,
              "Мы не видим, какие сайты вы открываете и что делаете в сети, и не записываем это. Мы не продаём "
              "ваши данные."},
             {15, "Политика конфиденциальности"},
             {16, "Продолжить"}}},
           {"flag_zh",
            {{1, "简要说明：应用会使用哪些数据，以及用途："},
             {2, "Telegram ID"},
             {5, "系统、型号和应用版本——用于在账户中区分您的各台设备。"},
             {13, "用于发送提醒和回复（如果您已开启）。"},
             {16, "继续"}}},
       }) {
    window.driver.click(c.flag);  // read at once after the click
    const std::vector<QString> now = window.texts();
    ASSERT_EQ(now.size(), english.size()) << c.flag;
    for (std::size_t i = 0; i < now.size(); ++i) {
      // This name may read the same in another language, so it alone is excused from having to
      // differ.
      if (english[i] != "Telegram ID") {
        EXPECT_NE(now[i], english[i]) << c.flag << ": text " << i;
      }
    }
    for (const auto& [at, text] : c.some) EXPECT_EQ(now[at], text) << c.flag << ": text " << at;
  }
}

TEST(PrivacyNoticeView, EntersWithTheGatesEntrance) {
  // With reduced motion the entrance would have no stretch to observe.
  NoticeWindow window({460, 720}, /*reducedMotion=*/false);
  ASSERT_TRUE(window.ready()) << window.errors();
  ASSERT_TRUE(window.waitForNotice());
  QObject* entrance = window.view().rootObject()->property("current").value<QObject*>();
  ASSERT_NE(entrance, nullptr);
  EXPECT_EQ(entrance->property("key").toString(), "privacy");
  // Has to be read right after the notice appears, before the animation can finish.
  EXPECT_LT(entrance->property("progress").toDouble(), 1.0) << "under way as the notice appears";
  EXPECT_TRUE(runUntil([&] { return entrance->property("progress").toDouble() == 1.0; }, 3000));
}

TEST(Screenshots, PrivacyNoticeInEveryLanguageAndAtASmallWindow) {
  {
    NoticeWindow window;
    ASSERT_TRUE(window.ready()) << window.errors();
    ASSERT_TRUE(window.waitForNotice());
    window.driver.inEveryLanguage([&](AppLang lang) { window.driver.shoot("privacy-notice-" + langCode(lang)); });
  }
  {
    // A wide window: the column keeps to 450 px, in the middle.
    NoticeWindow window({1000, 720});
    ASSERT_TRUE(window.waitForNotice());
    // Centred in 1000 px, the column runs from (1000 - 450) / 2 = 275 to 725, so its middle is at
    // 500.
    const QRectF column = window.box("privacyScroll");
    EXPECT_DOUBLE_EQ(column.width(), 450);
    EXPECT_DOUBLE_EQ(column.center().x(), 500);
    EXPECT_DOUBLE_EQ(window.box("acceptPrivacy").width(), 450);
    window.driver.shoot("privacy-notice-1000x720");
  }
  // A small window: the upper part scrolls, the buttons stay in view under it.
  NoticeWindow window({360, 640});
  ASSERT_TRUE(window.waitForNotice());
  auto* scroll = qobject_cast<QQuickItem*>(window.driver.item("privacyScroll"));
  ASSERT_NE(scroll, nullptr);
  // The margin of 100 px makes sure there is really something to scroll, or the checks below would
  // prove little.
  EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height() + 100);
  const QRectF part = window.box("privacyScroll");
  for (const char* button : {"privacyPolicy", "acceptPrivacy"}) {
    const QRectF box = window.box(button);
    EXPECT_TRUE(QRectF(0, 0, 360, 640).contains(box)) << button;
    // The buttons begin at or below the lower edge of the scrolling part, so they never cover its
    // text.
    EXPECT_GE(box.top(), part.bottom()) << button;
  }
  window.driver.inEveryLanguage([&](AppLang lang) {
    // Back to the top for each picture, wherever the previous text left the scroll position.
    scroll->setProperty("contentY", 0);
    window.driver.shoot("privacy-notice-360x640-" + langCode(lang));
  });
  // The furthest position is content height less visible height: 900 px of content in a 500 px
  // part, for example, ends at 400.
  scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
  window.driver.shoot("privacy-notice-360x640-end");
  // One pixel at the closing line's top left corner is enough to show that the end of the text can
  // be reached.
  EXPECT_TRUE(window.driver.item("privacyClosing")->mapRectToScene(QRectF(0, 0, 1, 1)).intersects(part));
}

}  // namespace
}  // namespace kalo::app
