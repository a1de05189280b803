// The motion blocks of the shared look: the entrance, the size change and
// the press scale, with animations on and with the desktop turning them
// off. The animations are checked by what they run to and for how long,
// and ended with complete(), never waited for.
#include "app/core/motion/reduced_motion.h"
#include "tests/app/core/theme/qml_snippet.h"

#include <QCoreApplication>
#include <QEasingCurve>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::QmlSnippet;

class MotionBlocks : public ::testing::Test {
 protected:
  ~MotionBlocks() override { ReducedMotion::instance().set(false); }

  static bool running(QObject* animation) { return animation->property("running").toBool(); }
  static void complete(QObject* animation) { QMetaObject::invokeMethod(animation, "complete"); }
};

const QByteArray kEntrance =
    "MotionEntrance {\n"
    "  offset: 5; key: 'a'\n"
    "  Rectangle { objectName: 'child'; width: 40; height: 20; color: 'white' }\n"
    "}";

TEST_F(MotionBlocks, TheEntranceFadesAndRisesOnceAndAgainOnlyForANewKey) {
  QmlSnippet snippet(kEntrance, {200, 100});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  QObject* entrance = snippet.find("entranceAnimation");
  QQuickItem* content = snippet.find<QQuickItem>("entranceContent");
  ASSERT_TRUE(entrance && content);

  // Shown: it starts at 0.48 opacity, 5 px down, and runs 220 ms, ease-out.
  EXPECT_TRUE(running(entrance));
  EXPECT_DOUBLE_EQ(content->opacity(), 0.48);
  EXPECT_DOUBLE_EQ(content->y(), 5);
  EXPECT_EQ(entrance->property("duration").toInt(), 220);
  EXPECT_EQ(entrance->property("easing").value<QEasingCurve>().type(), QEasingCurve::OutCubic);
  snippet.root()->setProperty("progress", 0.5);
  EXPECT_DOUBLE_EQ(content->opacity(), 0.48 + 0.52 * 0.5);
  EXPECT_DOUBLE_EQ(content->y(), 2.5);
  complete(entrance);
  EXPECT_DOUBLE_EQ(content->opacity(), 1);
  EXPECT_DOUBLE_EQ(content->y(), 0);

  // Other changes, and the same key given again, do not replay it.
  snippet.root()->setProperty("offset", 2);
  snippet.root()->setProperty("key", "a");
  snippet.find<QQuickItem>("child")->setWidth(80);
  EXPECT_FALSE(running(entrance));
  EXPECT_DOUBLE_EQ(content->opacity(), 1);

  // A new key does.
  snippet.root()->setProperty("key", "b");
  EXPECT_TRUE(running(entrance));
  EXPECT_DOUBLE_EQ(content->opacity(), 0.48);
  EXPECT_DOUBLE_EQ(content->y(), 2);
}

// With animations off every block ends at once: the entrance shows its
// content in place at full opacity, a size change takes no time, a press
// does not shrink; a running entrance or size change ends when the
// setting comes on.
TEST_F(MotionBlocks, WithAnimationsOffEveryBlockEndsAtOnce) {
  ReducedMotion::instance().set(true);
  {
    QmlSnippet snippet(kEntrance, {200, 100});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    QQuickItem* content = snippet.find<QQuickItem>("entranceContent");
    EXPECT_FALSE(running(snippet.find("entranceAnimation")));
    EXPECT_DOUBLE_EQ(content->opacity(), 1);
    EXPECT_DOUBLE_EQ(content->y(), 0);
    snippet.root()->setProperty("key", "b");
    EXPECT_FALSE(running(snippet.find("entranceAnimation")));
    EXPECT_DOUBLE_EQ(content->opacity(), 1);
  }
  {
    QmlSnippet snippet("MotionSize { Rectangle { objectName: 'child'; width: 40; height: 20 } }", {200, 100});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    snippet.find<QQuickItem>("child")->setHeight(60);
    EXPECT_FALSE(running(snippet.find("sizeAnimation")));
    EXPECT_DOUBLE_EQ(snippet.root()->implicitHeight(), 60);
  }
  {
    QmlSnippet snippet("ActionPressScale { Rectangle { objectName: 'child'; implicitWidth: 40; implicitHeight: 20 } }",
                       {200, 100});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    snippet.root()->setProperty("pressed", true);
    EXPECT_FALSE(running(snippet.find("pressAnimation")));
    EXPECT_DOUBLE_EQ(snippet.root()->scale(), 1);
    EXPECT_DOUBLE_EQ(snippet.root()->implicitWidth(), 40);
  }

  ReducedMotion::instance().set(false);
  QmlSnippet entering(kEntrance, {200, 100});
  QmlSnippet sizing("MotionSize { Rectangle { objectName: 'child'; width: 40; height: 20 } }", {200, 100});
  ASSERT_TRUE(entering.root() && sizing.root());
  sizing.find<QQuickItem>("child")->setHeight(60);
  ASSERT_TRUE(running(entering.find("entranceAnimation")));
  ASSERT_TRUE(running(sizing.find("sizeAnimation")));
  ReducedMotion::instance().set(true);
  EXPECT_FALSE(running(entering.find("entranceAnimation")));
  EXPECT_DOUBLE_EQ(entering.find<QQuickItem>("entranceContent")->opacity(), 1);
  EXPECT_FALSE(running(sizing.find("sizeAnimation")));
  EXPECT_DOUBLE_EQ(sizing.root()->implicitHeight(), 60);
}

TEST_F(MotionBlocks, APressScaleWithoutContentAndWithoutAnimationsIsAnEmptyItem) {
  ReducedMotion::instance().set(true);
  QmlSnippet snippet("Item { ActionPressScale { objectName: 'scale'; pressed: true } }", {200, 100});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  QQuickItem* scale = snippet.find<QQuickItem>("scale");
  ASSERT_TRUE(scale);
  EXPECT_TRUE(scale->childItems().isEmpty());
  EXPECT_DOUBLE_EQ(scale->implicitWidth(), 0);
  EXPECT_DOUBLE_EQ(scale->implicitHeight(), 0);
  EXPECT_DOUBLE_EQ(scale->scale(), 1);
}

TEST_F(MotionBlocks, APressShrinksTheContentTo97PercentOver140Ms) {
  QmlSnippet snippet("ActionPressScale { Rectangle { implicitWidth: 40; implicitHeight: 20 } }", {200, 100});
  ASSERT_TRUE(snippet.root()) << snippet.error();
  QObject* press = snippet.find("pressAnimation");
  snippet.root()->setProperty("pressed", true);
  ASSERT_TRUE(running(press));
  EXPECT_DOUBLE_EQ(press->property("to").toDouble(), 0.97);
  EXPECT_EQ(press->property("duration").toInt(), 140);
  EXPECT_EQ(press->property("easing").value<QEasingCurve>().type(), QEasingCurve::OutCubic);
  complete(press);
  EXPECT_DOUBLE_EQ(snippet.root()->scale(), 0.97);
  snippet.root()->setProperty("pressed", false);
  EXPECT_DOUBLE_EQ(press->property("to").toDouble(), 1);
  complete(press);
  EXPECT_DOUBLE_EQ(snippet.root()->scale(), 1);
}

// A size change runs over 220 ms (ease-in-out) with the content held at
// the alignment inside the growing room, and nothing clipped.
TEST_F(MotionBlocks, ASizeChangeIsAnchoredAtItsAlignment) {
  struct Case {
    const char* alignment;
    QPointF content;  // where the 40 x 60 content sits in a 40 x 20 room
  };
  for (const Case& c : {Case{"Qt.AlignTop | Qt.AlignHCenter", {0, 0}}, Case{"Qt.AlignBottom", {0, -40}},
                        Case{"Qt.AlignCenter", {0, -20}}}) {
    QmlSnippet snippet(QByteArray("Item { MotionSize { objectName: 'size'; alignment: ") + c.alignment +
                           "\n Rectangle { objectName: 'child'; width: 40; height: 20 } } }",
                       {200, 100});
    ASSERT_TRUE(snippet.root()) << snippet.error();
    QQuickItem* size = snippet.find<QQuickItem>("size");
    QObject* resize = snippet.find("sizeAnimation");
    EXPECT_DOUBLE_EQ(size->height(), 20) << c.alignment;
    EXPECT_FALSE(size->clip());
    snippet.find<QQuickItem>("child")->setHeight(60);
    EXPECT_TRUE(running(resize)) << c.alignment;
    EXPECT_DOUBLE_EQ(size->height(), 20) << c.alignment;  // not yet grown
    QQuickItem* content = snippet.find<QQuickItem>("sizeContent");
    EXPECT_EQ(QPointF(content->x(), content->y()), c.content) << c.alignment;
    complete(resize);
    EXPECT_DOUBLE_EQ(size->height(), 60) << c.alignment;
    EXPECT_EQ(QPointF(content->x(), content->y()), QPointF(0, 0)) << c.alignment;
  }
}

}  // namespace
}  // namespace kalo::app
