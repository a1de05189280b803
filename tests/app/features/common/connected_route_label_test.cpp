/*
 * Checks how a country, a name given for it, a technology and the mark for several routes become
 * one line of text and the sentence for a screen reader. The first test calls describeRoute over a
 * table; the second reads both texts from a loaded label before and after a change of language.
 * Both leave the process in Russian.
 */
#include "app/features/common/connected_route_label.h"

#include "app/core/i18n/app_lang.h"
#include "tests/app/support/inline_view.h"

#include <QAccessible>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(ConnectedRouteLabel, SaysWhereTheConnectionGoes) {
  struct Case {
    AppLang lang;
    std::optional<QString> country, countryName, technology;
    bool several;
    const char* text;
    const char* accessible;
  };
  const std::nullopt_t none = std::nullopt;
  // Russian shows the name given with the country and falls back to the code; the other languages
  // use the app's own table, so "Somewhere" is ignored for QQ. R1 is not shown as a code, and
  // there the given name stands in even in English. Blank parts count as absent, and the rest are
  // joined with a middle dot.
  const Case cases[] = {
      {AppLang::en, "ru ", none, none, false, "🇷🇺  Russia", "VPN route. Russia"},  // trimmed, upper-cased
      {AppLang::ru, "DE", "Германия-1", "VLESS", false, "🇩🇪  Германия-1 · VLESS", "Маршрут VPN. Германия-1 · VLESS"},
      {AppLang::ru, "DE", none, none, false, "🇩🇪  DE", "Маршрут VPN. DE"},       // no name given: the code
      {AppLang::en, "QQ", "Somewhere", none, false, "🇶🇶  QQ", "VPN route. QQ"},  // outside the app's table
      {AppLang::en, "EU", none, none, false, "EU", "VPN route. EU"},             // no flag for a pseudo-code
      {AppLang::en, "R1", " Atlantis ", " Reality ", false, "Atlantis · Reality", "VPN route. Atlantis · Reality"},
      {AppLang::en, none, none, none, false, "", ""},  // nothing to say
      {AppLang::en, "  ", "", " ", false, "", ""},
      {AppLang::en, none, none, none, true, "Several routes", "VPN route. Several routes"},
      {AppLang::zh, "de", none, "VLESS", true, "🇩🇪  德国 · VLESS · 多条线路", "VPN 线路。德国 · VLESS · 多条线路"},
  };
  for (const Case& c : cases) {
    setCurrentLang(c.lang);
    const RouteLabelText got = describeRoute(c.country, c.countryName, c.technology, c.several);
    EXPECT_EQ(got.text.toStdString(), c.text);
    EXPECT_EQ(got.accessibleName.toStdString(), c.accessible);
  }
  setCurrentLang(AppLang::ru);
}

TEST(ConnectedRouteLabel, ReadsTheLabelToAScreenReaderAndFollowsTheLanguage) {
  setCurrentLang(AppLang::en);
  testing::InlineView view("ConnectedRouteLabel { width: 300; country: \"de\"; technology: \"VLESS\" }", {}, 300, 40);
  ASSERT_TRUE(view.root()) << view.error();
  QQuickItem* line = view.item("routeLabel");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->property("text").toString().toStdString(), "🇩🇪  Germany · VLESS");
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(view.root());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->text(QAccessible::Name).toStdString(), "VPN route. Germany · VLESS");
  // The view and the accessibility node stay the same, so both texts must be worked out anew by
  // the living label.
  setCurrentLang(AppLang::ru);
  EXPECT_EQ(line->property("text").toString().toStdString(),
            "🇩🇪  DE · VLESS");  // Russian: the service's name, here none
  EXPECT_EQ(node->text(QAccessible::Name).toStdString(), "Маршрут VPN. DE · VLESS");
}

}  // namespace
}  // namespace kalo::app
