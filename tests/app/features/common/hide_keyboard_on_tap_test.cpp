#include "tests/app/support/inline_view.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::InlineView;

constexpr char kPageQml[] =
    "HideKeyboardOnTap {\n"
    "  TextField { objectName: \"field\"; x: 10; y: 10; width: 180 }\n"
    // A button that, like most, leaves the focus where it is when clicked.
    "  Button { objectName: \"button\"; x: 10; y: 100; width: 80; height: 40; focusPolicy: Qt.TabFocus;\n"
    "    property int clicks: 0; onClicked: clicks += 1 }\n"
    "  Label { objectName: \"label\"; x: 10; y: 200; text: \"Text\" }\n"
    "  Flickable { objectName: \"page\"; x: 220; y: 100; width: 160; height: 160; contentHeight: 400 }\n"
    "}\n";

TEST(HideKeyboardOnTap, ATapNoControlTakesTakesTheFocusFromAField) {
  struct Case {
    const char* target;  // where the tap lands
    bool fieldKeepsFocus;
  };
  const Case cases[] = {
      {"", false},       // the bare page
      {"label", false},  // a text is not a control
      {"page", false},   // a scrolling page's empty space
      {"button", true},  // a button takes the tap itself
      {"field", true},
  };
  for (const Case& c : cases) {
    InlineView view(kPageQml, {}, 400, 300);
    ASSERT_TRUE(view.root()) << view.error();
    QQuickItem* field = view.item("field");
    field->forceActiveFocus();
    ASSERT_TRUE(field->hasActiveFocus());
    const QPoint at = *c.target == '\0' ? QPoint(300, 30) : InlineView::box(view.item(c.target)).center().toPoint();
    QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(field->hasActiveFocus(), c.fieldKeepsFocus) << "tap on " << c.target;
    EXPECT_EQ(field->property("cursorVisible").toBool(), c.fieldKeepsFocus) << "tap on " << c.target;
    if (std::string(c.target) == "button") {
      EXPECT_EQ(view.item("button")->property("clicks").toInt(), 1);
    }
  }
}

}  // namespace
}  // namespace kalo::app
