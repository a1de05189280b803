// The update notice drawn in a frame offscreen with the app's snack bar:
// nothing and no room without an update or while its file downloads, the
// two buttons with their texts and accessible names, a press by pointer,
// every snack bar in each language on a sheet of pictures, and golden
// images of both buttons.
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/snack_host.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/update/update_notice.h"
#include "tests/app/features/update/notice_fakes.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"
#include "tests/app/support/task_outcome.h"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace kalo::app {
namespace {

using testing::fileUpdate;
using testing::InlineView;
using testing::runToEnd;

// The window's size, which the crops of the pictures below are also measured by.
constexpr int kWidth = 560;
constexpr int kHeight = 320;
const QString kReadyPath = QStringLiteral("/u/aaaa-Kalo-Brio_amd64.deb");

// Draws the real notice and snack bar in a small window, with the check, the download and the
// installer faked. Motion, language, launcher and the notice's host are shared by the process, so
// the destructor resets each of them.
class UpdateNoticeView : public ::testing::Test {
 protected:
  UpdateNoticeView() {
    // With motion reduced, a picture taken right after a change shows the final state and not a
    // step on the way to it.
    ReducedMotion::instance().set(true);
    setCurrentLang(AppLang::en);
    previousLauncher_ = setLinkLauncher([this](QUrl link) -> QCoro::Task<bool> {
      opened_.push_back(link);
      co_return launcherAnswer_;
    });
    fakes_.put(providers_);
  }
  // The order matters: the view's items read the notice through the host, so the view goes first,
  // then the host lets go of its plain pointer, and only then is the state destroyed.
  ~UpdateNoticeView() override {
    view_.reset();
    UpdateNoticeHost::instance().setNotice(nullptr);
    state_.reset();
    setLinkLauncher(previousLauncher_);
    setCurrentLang(AppLang::ru);
    ReducedMotion::instance().set(false);
  }

  // A frame without a top bar, so the notice floats at its top left, and
  // the snack bar above it.
  void show() {
    state_ = std::make_unique<UpdateNoticeState>(providers_, UpdateNoticeState::Deps{&lifecycle_});
    ASSERT_TRUE(QTest::qWaitFor([&] { return providers_.read(appUpdateProvider).settled(); }));
    providers_.read(updateInstallerProvider);
    // The host has the notice before the view is built, so the first frame already draws it.
    UpdateNoticeHost::instance().setNotice(state_.get());
    view_ = std::make_unique<InlineView>(
        "Item {\n"
        "  AutoScaffold { anchors.fill: parent }\n"
        "  SnackBar {}\n"
        "}\n",
        QVariantMap{}, kWidth, kHeight);
    // A mistake in the QML text above leaves no root item; the error then tells what was wrong.
    ASSERT_TRUE(view_->root()) << view_->error();
  }
  QQuickItem* notice() const { return view_->item(QStringLiteral("updateNotice")); }
  QQuickItem* button() const { return view_->item(QStringLiteral("updateNoticeButton")); }
  // Pending events run first, so a change made just before is in the picture. One fixed pixel
  // format keeps the crops alike for drawing and comparing.
  QImage picture() {
    QCoreApplication::processEvents();
    return view_->window().grabWindow().convertToFormat(QImage::Format_ARGB32);
  }
  // Empty when no snack bar is visible, which lets a test wait for one to appear.
  QString snackShown() {
    QQuickItem* text = view_->item(QStringLiteral("snackText"));
    return text != nullptr && text->isVisible() ? text->property("text").toString() : QString();
  }
  // The version must equal that of fileUpdate(), or the notice keeps its browser button.
  void ready() { fakes_.download->set({FetchPhase::ready, QStringLiteral("0.5.0"), kReadyPath}); }

  WindowLifecycle lifecycle_{nullptr};
  ProviderContainer providers_;
  testing::NoticeFakes fakes_;
  std::unique_ptr<UpdateNoticeState> state_;
  std::unique_ptr<InlineView> view_;
  LinkOpener previousLauncher_;
  std::vector<QUrl> opened_;
  bool launcherAnswer_ = true;
};

TEST_F(UpdateNoticeView, TakesNoRoomWithoutAnUpdateOrWhileItsFileDownloads) {
  for (const bool downloading : {false, true}) {
    SCOPED_TRACE(downloading);
    fakes_.update = downloading ? std::optional(fileUpdate()) : std::nullopt;
    // The second round needs the check to run again, or it would still have the first round's
    // answer of no update.
    providers_.invalidate(appUpdateProvider);
    show();
    // Set after the view is up, so the notice has to hide and give back its room, not merely start
    // out hidden.
    if (downloading) fakes_.download->set({FetchPhase::downloading, QStringLiteral("0.5.0"), std::nullopt});
    QCoreApplication::processEvents();
    EXPECT_FALSE(notice()->isVisible());
    // Hidden isn't enough: an invisible item can keep its size and push others aside, so its width
    // and height must be zero too.
    EXPECT_EQ(notice()->implicitWidth(), 0);
    EXPECT_EQ(notice()->height(), 0);
    // The next show() replaces the state, so the view that draws from it has to be gone by then.
    view_.reset();
  }
}

TEST_F(UpdateNoticeView, ShowsEitherButtonAtTheTopLeftAndAPressRunsIt) {
  show();
  ASSERT_TRUE(notice()->isVisible());
  const QRectF box = InlineView::box(button());
  EXPECT_DOUBLE_EQ(box.left(), 12);
  EXPECT_DOUBLE_EQ(box.top(), 0);
  EXPECT_GE(box.height(), 36);
  EXPECT_EQ(view_->item(QStringLiteral("updateNoticeLabel"))->property("text").toString(), "Please update the app");
  // Asks for the accessible node anew on each call, so the name is the one of the button's present
  // state.
  const auto accessibleName = [&] {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button());
    EXPECT_EQ(node->role(), QAccessible::Button);
    return node->text(QAccessible::Name);
  };
  EXPECT_EQ(accessibleName(), "Please update the app to version 0.5.0");
  for (const std::string& fault : testing::layoutFaults(view_->root())) ADD_FAILURE() << fault;

  QTest::mouseClick(&view_->window(), Qt::LeftButton, Qt::NoModifier, box.center().toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !snackShown().isEmpty(); }));
  EXPECT_EQ(opened_, std::vector<QUrl>{fileUpdate().url});

  ready();
  QCoreApplication::processEvents();
  EXPECT_EQ(view_->item(QStringLiteral("updateNoticeLabel"))->property("text").toString(), "Install update");
  EXPECT_EQ(accessibleName(), "Install the update to version 0.5.0");
  // The button is measured again because its label has changed, and its width and centre may have
  // moved with it.
  QTest::mouseClick(&view_->window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(button()).center().toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return fakes_.installer->calls.size() == 1; }));
  EXPECT_EQ(fakes_.installer->calls[0].path, kReadyPath);
}

// Each language: both buttons and every snack bar, on one sheet of
// pictures, with every glyph drawable.
TEST_F(UpdateNoticeView, EveryTextInEachLanguageOnASheet) {
  // One language's expected texts. The order inside snacks is the order in which the loop below
  // brings them up, since the two lists are compared as a whole.
  struct Lang {
    AppLang lang;
    const char* code;
    const char* browser;
    const char* install;
    QStringList snacks;  // opened, not opened, started, needs permission, cancelled, failed
    QStringList spoken;  // the button's accessible name for the browser, then for the install
  };
  show();
  // The address comes from the notice itself, so a changed base needs no edit in these texts.
  const QString base = UpdateNoticeState::downloadBaseText();
  const QString v = QStringLiteral("0.5.0");
  const Lang langs[] = {
      {AppLang::en,
       "en",
       "Please update the app",
       "Install update",
       {"Downloading version " + v + ". Run the file — it updates the app.",
        "Couldn't open the link. Download the new version at " + base,
        "Installing version " + v + ". The app restarts by itself.",
        "Allow Kalo Brio to install apps and come back — the installation continues.",
        "Installation cancelled. Tap “Install update” when it suits you.",
        "Couldn't install the update. Download the new version at " + base},
       {"Please update the app to version " + v, "Install the update to version " + v}},
      {AppLang::ru,
       "ru",
       "Необходимо обновить приложение",
       "Установить обновление",
       {"Скачивается версия " + v + ". Запустите файл — он обновит приложение.",
        "Не удалось открыть ссылку. Скачайте новую версию на " + base,
        "Устанавливается версия " + v + ". Приложение перезапустится само.",
        "Разрешите установку приложений из Kalo Brio и вернитесь — установка продолжится.",
        "Установка отменена. Нажмите «Установить обновление», когда будет удобно.",
        "Не удалось установить обновление. Скачайте новую версию на " + base},
       {"Необходимо обновить приложение до версии " + v, "Установить обновление до версии " + v}},
      {AppLang::zh,
       "zh",
       "请更新应用",
       "安装更新",
       {"正在下载 " + v + " 版本。运行该文件即可更新应用。", "无法打开链接。请在 " + base + " 下载新版本",
        "正在安装 " + v + " 版本，应用将自动重启。", "请允许 Kalo Brio 安装应用，然后返回——安装将继续。",
        "安装已取消。方便时请点击“安装更新”。", "无法安装更新。请在 " + base + " 下载新版本"},
       {"请将应用更新到 " + v + " 版本", "安装 " + v + " 版本更新"}},
  };
  // All languages run on the same view, so the texts must follow a change of language while they
  // are on screen.
  for (const Lang& l : langs) {
    SCOPED_TRACE(l.code);
    setCurrentLang(l.lang);
    // Back to no download: the language before ended with a ready file, and without this the first
    // picture would show the install button.
    fakes_.download->set({});
    std::vector<QImage> rows;
    QStringList snacks;
    const auto top = [&] { return picture().copy(0, 0, kWidth, 48); };
    // Does more than cut a picture: each call also notes the snack bar's text and checks its
    // glyphs. It must run exactly once for each snack bar, or the list no longer lines up with the
    // expected one.
    const auto bottom = [&] {
      snacks << snackShown();
      for (const std::string& missing : testing::missingGlyphs(view_->root())) ADD_FAILURE() << missing;
      return picture().copy(0, kHeight - 110, kWidth, 110);
    };
    QCoreApplication::processEvents();
    EXPECT_EQ(view_->item(QStringLiteral("updateNoticeLabel"))->property("text").toString(),
              QString::fromUtf8(l.browser));
    QStringList spoken{QAccessible::queryAccessibleInterface(button())->text(QAccessible::Name)};
    for (const std::string& missing : testing::missingGlyphs(view_->root())) ADD_FAILURE() << missing;
    rows.push_back(top());

    // The browser's two answers.
    for (const bool answer : {true, false}) {
      launcherAnswer_ = answer;
      // Run to its end, so its snack bar is up when bottom() reads it. Each new one must take the
      // place of the last without a wait; an old text still showing would fail the comparison
      // below.
      runToEnd(state_->download(fileUpdate()));
      rows.push_back(bottom());
    }

    ready();
    QCoreApplication::processEvents();
    EXPECT_EQ(view_->item(QStringLiteral("updateNoticeLabel"))->property("text").toString(),
              QString::fromUtf8(l.install));
    spoken << QAccessible::queryAccessibleInterface(button())->text(QAccessible::Name);
    EXPECT_EQ(spoken, l.spoken);
    for (const std::string& missing : testing::missingGlyphs(view_->root())) ADD_FAILURE() << missing;
    rows.push_back(top());
    // The same order as the last four expected snack bars. The fake's answer is set anew for each
    // install.
    for (const InstallResult result :
         {InstallResult::started, InstallResult::needsPermission, InstallResult::cancelled, InstallResult::failed}) {
      fakes_.installer->results = {result};
      runToEnd(state_->install(fileUpdate(), kReadyPath));
      rows.push_back(bottom());
    }
    EXPECT_EQ(snacks, l.snacks);

    // Each row is followed by a gap of 4 pixels. With two button rows of 48 and six snack rows of
    // 110 that makes 96 + 660 + 8 × 4 = 788.
    int height = 0;
    for (const QImage& row : rows) height += row.height() + 4;
    QImage sheet(kWidth, height, QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    QPainter painter(&sheet);
    // The first row is drawn at 0 and the second at 48 + 4 = 52. The black fill shows through
    // between them.
    int y = 0;
    for (const QImage& row : rows) {
      painter.drawImage(0, y, row);
      y += row.height() + 4;
    }
    // Drawing has to be finished before the image is saved.
    painter.end();
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absoluteFilePath(QStringLiteral("update-notice"));
    // Saving doesn't create folders. The sheet is there to be looked at, for example texts-en.png;
    // it is compared with nothing, so only the text and glyph checks and a failed save can fail
    // the test.
    QDir().mkpath(folder);
    EXPECT_TRUE(sheet.save(folder + QStringLiteral("/texts-%1.png").arg(QLatin1String(l.code))));
  }
}

TEST_F(UpdateNoticeView, BothButtonsMatchTheirGoldenImages) {
  show();
  const auto shot = [&](const char* name) {
    QCoreApplication::processEvents();
    // Rounds outwards to whole pixels and adds a margin of 4. The button's top is at 0, so the
    // margin reaches -4 and is cut back to the window below; pixels outside the picture would
    // otherwise come out transparent.
    const QRect box = InlineView::box(button()).toAlignedRect().adjusted(-4, -4, 4, 4);
    testing::checkGolden(picture().copy(box.intersected(QRect(0, 0, kWidth, kHeight))),
                         testing::goldenFolderBeside(__FILE__), QStringLiteral("update-notice"),
                         QString::fromLatin1(name));
  };
  // The browser picture has to come first, as ready() changes the same button for the second.
  shot("update-notice-browser");
  ready();
  shot("update-notice-ready");
}

}  // namespace
}  // namespace kalo::app
