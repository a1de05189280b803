#include "app/core/i18n/app_lang.h"
#include "app/features/account/account_sheet.h"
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
  ProviderContainer providers;
  AccountSheetState state(providers, AccountSheetActions{});
  for (const Case& c : cases) {
    setCurrentLang(c.lang);
    state.setGrannyMode(c.granny);
    InlineView view(
        "Item { required property bool granny; required property AccountSheetState sheet\n"
        "  AccountButton { sheetState: parent.sheet; grannyMode: parent.granny } }",
        {{"granny", c.granny}, {"sheet", QVariant::fromValue(&state)}}, 400, 400);
    ASSERT_TRUE(view.root()) << view.error();
    QQuickItem* button = view.item("accountButton");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("tip").toString().toStdString(), c.tip);
    QTest::mouseClick(&view.window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(button).center().toPoint());
    QObject* sheet = button->findChild<QObject*>("accountSheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(testing::runUntil([&] { return sheet->property("opened").toBool(); }, 2000)) << c.tip;
    EXPECT_TRUE(state.mounted());
    QQuickItem* title = view.item("accountSheetTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->isVisible(), !c.granny) << "the simplified layout's sheet has no title";
  }
  setCurrentLang(AppLang::ru);
}

}  // namespace
}  // namespace kalo::app
