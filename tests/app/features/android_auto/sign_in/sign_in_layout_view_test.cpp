// The sign-in layout as a view: the form keeps its field across the change
// between row and column, the cross-fade to the small mark runs on stepped
// time, dragging the page lets go of the field, and the scene box paints
// its fades and side mask.
#include "app/core/motion/reduced_motion.h"
#include "app/features/android_auto/sign_in/sign_in_layout.h"
#include "app/features/android_auto/sign_in/sign_in_scene_item.h"
#include "tests/app/support/screen_checks.h"

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QEasingCurve>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

// Animation time that moves only when the test steps it.
class SteppedTime : public QAnimationDriver {
 public:
  SteppedTime() { install(); }
  ~SteppedTime() override { uninstall(); }
  qint64 elapsed() const override { return now_; }
  // Lets animations just started register (they do so from the event
  // loop), then moves `ms` on.
  void step(int ms) {
    QCoreApplication::processEvents();
    now_ += ms;
    advance();
  }

 private:
  qint64 now_ = 0;
};

// A window of `width` × `height` holding the layout with a form of one
// field over `filler` px of further content.
class Host {
 public:
  Host(int width, int height, int filler = 0) {
    QQmlComponent component(&engine_);
    component.setData(QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Kalo.App
Window {
    width: %1; height: %2
    visible: true
    color: Theme.background
    SignInLayout {
        id: layout
        objectName: "layout"
        anchors.fill: parent
        Column {
            width: layout.formWidth
            TextField { objectName: "field"; width: parent.width }
            Item { width: parent.width; height: %3 }
        }
    }
}
)")
                          .arg(width)
                          .arg(height)
                          .arg(filler)
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/Kalo/App/SignInLayoutHost.qml")));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (!window_) ADD_FAILURE() << component.errorString().toStdString();
    QCoreApplication::processEvents();
  }
  QQuickWindow* window() const { return window_.get(); }
  QQuickItem* item(const char* name) const { return testing::findItem(window_->contentItem(), name); }
  QObject* fade() const { return item("layout")->findChild<QObject*>(QStringLiteral("sign-in-fade")); }
  double transition() const { return item("layout")->property("transition").toDouble(); }
  SignInGeometry geometry() const { return item("layout")->property("geometry").value<SignInGeometry>(); }
  void resize(int width, int height) {
    window_->resize(width, height);
    QCoreApplication::processEvents();
  }

 private:
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST(SignInLayoutView, FormKeepsItsFieldTextAndFocusAcrossRowAndColumn) {
  Host host(1000, 700);
  ASSERT_TRUE(host.window());
  ASSERT_TRUE(host.geometry().wide);
  QPointer<QQuickItem> field = host.item("field");
  ASSERT_TRUE(field);
  field->forceActiveFocus();
  for (char c : std::string("kalo")) QTest::keyClick(host.window(), c);
  ASSERT_EQ(field->property("text").toString(), "kalo");
  const QPointF wideAt = field->mapToScene({0, 0});

  host.resize(700, 700);  // across the 720 px line: a column
  EXPECT_FALSE(host.geometry().wide);
  ASSERT_TRUE(field);
  EXPECT_EQ(host.item("field"), field.data());  // the same item, moved
  EXPECT_NE(field->mapToScene({0, 0}), wideAt);
  EXPECT_EQ(field->property("text").toString(), "kalo");
  EXPECT_EQ(field->property("cursorPosition").toInt(), 4);
  EXPECT_TRUE(field->hasActiveFocus());

  host.resize(1000, 700);
  ASSERT_TRUE(field);
  EXPECT_TRUE(host.geometry().wide);
  EXPECT_EQ(field->mapToScene({0, 0}), wideAt);
  EXPECT_TRUE(field->hasActiveFocus());
  QTest::keyClick(host.window(), '!');
  EXPECT_EQ(field->property("text").toString(), "kalo!");
}

TEST(SignInLayoutView, CompactFadeStartsAtItsTargetAndRuns280MsEasedInAndOut) {
  ReducedMotion::instance().set(false);
  SteppedTime time;
  Host host(1000, 400);  // compact from the start
  ASSERT_TRUE(host.window());
  QObject* fade = host.fade();
  ASSERT_TRUE(fade);
  QQuickItem* slot = host.item("sign-in-hero-transition");
  ASSERT_TRUE(slot);
  EXPECT_EQ(host.transition(), 1);  // the first layout does not animate
  EXPECT_FALSE(fade->property("running").toBool());
  const SignInArtworkSizes compactSizes = signInArtworkSizes(host.geometry().artworkWidth, host.geometry().slotWidth);
  EXPECT_DOUBLE_EQ(slot->height(), compactSizes.smallMarkHeight);

  time.step(16);           // the clock takes over from the one of earlier views
  host.resize(1000, 700);  // the keyboard closes, or the window grows: back to the artwork
  EXPECT_TRUE(fade->property("running").toBool());
  EXPECT_EQ(fade->property("to").toDouble(), 0);
  EXPECT_EQ(fade->property("duration").toInt(), 280);
  EXPECT_EQ(fade->property("easing").value<QEasingCurve>().type(), QEasingCurve::InOutCubic);
  time.step(70);
  EXPECT_NEAR(host.transition(), 1 - QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(0.25), 1e-9);
  time.step(70);
  EXPECT_NEAR(host.transition(), 0.5, 1e-9);
  const SignInArtworkSizes sizes = signInArtworkSizes(host.geometry().artworkWidth, host.geometry().slotWidth);
  EXPECT_NEAR(slot->height(), signInSlotHeight(sizes, 0.5), 1e-9);
  time.step(140);
  EXPECT_EQ(host.transition(), 0);
  EXPECT_FALSE(fade->property("running").toBool());
  EXPECT_NEAR(slot->height(), sizes.fullHeight, 1e-9);

  // With animations off the mark takes over at once.
  ReducedMotion::instance().set(true);
  host.resize(1000, 400);
  EXPECT_EQ(host.transition(), 1);
  EXPECT_FALSE(fade->property("running").toBool());
  ReducedMotion::instance().set(false);
}

TEST(SignInLayoutView, DraggingThePageLetsGoOfTheField) {
  Host host(1000, 700, 1200);
  ASSERT_TRUE(host.window());
  QQuickItem* field = host.item("field");
  field->forceActiveFocus();
  ASSERT_TRUE(field->hasActiveFocus());
  QPoint at(500, 650);
  QTest::mousePress(host.window(), Qt::LeftButton, Qt::NoModifier, at);
  for (int i = 0; i < 10; ++i) {
    at.ry() -= 30;
    QTest::mouseMove(host.window(), at, 16);
  }
  QTest::mouseRelease(host.window(), Qt::LeftButton, Qt::NoModifier, at, 16);
  EXPECT_FALSE(field->hasActiveFocus());
}

// A window of the page colour holding one scene box 600 × 500 of `source`.
struct SceneHost {
  explicit SceneHost(const QUrl& source) {
    window.setColor(QColor::fromRgba(SignInSceneItem::kPageRgb));
    window.resize(600, 500);
    scene = new SignInSceneItem(window.contentItem());
    scene->setSize({600, 500});
    scene->setSource(source);
    window.show();
    QCoreApplication::processEvents();
  }
  QQuickWindow window;
  SignInSceneItem* scene = nullptr;
};

TEST(SignInSceneView, FitsTheSceneAndFadesItsSidesAndItsTopIntoThePage) {
  QTemporaryDir folder;
  QImage black(400, 300, QImage::Format_RGB32);  // 4:3 in a 6:5 box: full width, 25 px above and below
  black.fill(Qt::black);
  const QString path = folder.filePath("scene.png");
  ASSERT_TRUE(black.save(path));
  SceneHost host(QUrl::fromLocalFile(path));
  ASSERT_TRUE(host.scene->loaded());
  EXPECT_EQ(host.scene->decodeWidth(), 600);

  QImage shot = host.window.grabWindow();
  ASSERT_FALSE(shot.isNull());
  shot = shot.scaled(600, 500);
  const QColor page = QColor::fromRgba(SignInSceneItem::kPageRgb);
  EXPECT_LE(QColor(shot.pixel(100, 250)).blue(), 1);                        // the scene, opaque inside the side fades
  EXPECT_NEAR(QColor(shot.pixel(0, 250)).blue(), page.blue(), 2);           // masked at the left edge
  EXPECT_NEAR(QColor(shot.pixel(599, 250)).blue(), page.blue(), 2);         // and at the right
  EXPECT_NEAR(QColor(shot.pixel(300, 30)).blue(), page.blue() * 0.4, 3);    // 6 % down the top fade
  EXPECT_NEAR(QColor(shot.pixel(100, 465)).blue(), page.blue() * 0.67, 3);  // 93 % down: into the bottom fade

  // The glow, centred 0.675 of the way down its room, brightens half way through its run.
  const int dim = QColor(shot.pixel(300, 296)).red();
  host.scene->setGlow(0.5);
  QCoreApplication::processEvents();
  const int bright = QColor(host.window.grabWindow().scaled(600, 500).pixel(300, 296)).red();
  EXPECT_NEAR(dim, 0.035 * 0xA9, 2);
  EXPECT_NEAR(bright, 0.175 * 0xA9, 2);
}

TEST(SignInSceneView, AnUnreadableSceneShowsTheFadesAlone) {
  QTemporaryDir folder;
  QFile file(folder.filePath("scene.webp"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("RIFF\x10\0\0\0WEBPVP8 broken");
  file.close();
  SceneHost host(QUrl::fromLocalFile(file.fileName()));
  EXPECT_FALSE(host.scene->loaded());
  const QImage shot = host.window.grabWindow().scaled(600, 500);
  EXPECT_NEAR(QColor(shot.pixel(100, 250)).blue(), QColor::fromRgba(SignInSceneItem::kPageRgb).blue(), 2);
}

}  // namespace
}  // namespace kalo::app
