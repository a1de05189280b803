#include "app/core/i18n/app_lang.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/waits.h"

#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::InlineView;

TEST(AccountButton, NamesItselfByTheLayoutAndOpensTheAccountSheet) {
  struct Case {
    AppLang lang;
    bool granny;
    const char* tip;
  };
  const Case cases[] = {
      {AppLang::en, false, "Account"},  {AppLang::en, true, "Settings"}, {AppLang::ru, false, "Аккаунт"},
      {AppLang::ru, true, "Настройки"}, {AppLang::zh, false, "账户"},    {AppLang::zh, true, "设置"},
  };
  for (const Case& c : cases) {
    setCurrentLang(c.lang);
    InlineView view(
        "Item { required property bool granny\n"
        "  AccountButton { deleteAccount: null; grannyMode: parent.granny; switchGrannyMode: null } }",
        {{"granny", c.granny}}, 400, 400);
    ASSERT_TRUE(view.root()) << view.error();
    QQuickItem* button = view.item("accountButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("tip").toString().toStdString(), c.tip);
    QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(button).center().toPoint());
    QObject* sheet = button->findChild<QObject*>("accountSheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(testing::runUntil([&] { return sheet->property("opened").toBool(); }, 2000)) << c.tip;
    EXPECT_EQ(sheet->property("grannyMode").toBool(), c.granny);
    QQuickItem* title = view.item("accountSheetTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString().toStdString(), c.tip);
  }
  setCurrentLang(AppLang::ru);
}

}  // namespace
}  // namespace kalo::app
