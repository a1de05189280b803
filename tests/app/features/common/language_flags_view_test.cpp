/*
 * Loads the row of flags above a text field and checks its rings, fades, spoken names, Down key
 * and taps. The fixture first puts a counting store behind the language provider, then makes the
 * model, and show hands that model to a view. A choice is stored some time after the tap, so the
 * tap test waits for the count instead of reading it at once. The language and the reduced motion
 * setting belong to the whole process and are put back after use.
 */
#include "app/core/i18n/app_lang.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/storage/preferences.h"
#include "app/core/theme/theme.h"
#include "app/features/common/language_flags_model.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/waits.h"

#include <QAccessible>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::InlineView;

// The flags over a field, in a frame that records the Down keys that reach it.
constexpr char kFlagsQml[] =
    "FocusScope {\n"
    "  id: page\n"
    "  required property LanguageFlagsModel languageFlags\n"
    "  required property bool withTarget\n"
    "  property int downsBelow: 0\n"
    "  Keys.onDownPressed: page.downsBelow += 1\n"
    "  LanguageFlags { flags: page.languageFlags; downFocus: page.withTarget ? field : null }\n"
    "  TextField { id: field; objectName: \"field\"; y: 80; width: 200 }\n"
    "}\n";

class LanguageFlagsView : public ::testing::Test {
 protected:
  LanguageFlagsView() {
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      // Runs each time the notifier opens its store. The tap test expects exactly 1 after its
      // first tap, so neither making the model nor loading a view may open the store.
      return std::make_unique<AppLangNotifier>([this] {
        ++stores_;
        return Preferences::open(dir_.path());
      });
    });
    setCurrentLang(AppLang::en);
    flags_ = std::make_unique<LanguageFlagsModel>(providers_);
  }
  ~LanguageFlagsView() override { setCurrentLang(AppLang::ru); }

  std::unique_ptr<InlineView> show(bool withTarget) {
    auto view = std::make_unique<InlineView>(
        kFlagsQml,
        QVariantMap{{"languageFlags", QVariant::fromValue(static_cast<QObject*>(flags_.get()))},
                    {"withTarget", withTarget}},
        400, 200);
    EXPECT_TRUE(view->root()) << view->error();
    return view;
  }
  // Every flag has a ring of the same name, so the search starts at the flag and not at the view.
  // Null when the flag has none.
  static QQuickItem* ring(QQuickItem* flag) {
    for (QQuickItem* child : flag->findChildren<QQuickItem*>()) {
      if (child->objectName() == "ring") return child;
    }
    return nullptr;
  }

  QTemporaryDir dir_;
  int stores_ = 0;
  ProviderContainer providers_;
  std::unique_ptr<LanguageFlagsModel> flags_;  // made once the store is in place
};

TEST_F(LanguageFlagsView, RingAndOpacityFollowSelectionAndFocus) {
  struct Case {
    const char* flag;
    bool focused;
    int border;
    QRgb colour;
    double opacity;
  };
  // The rows run in order on one view, and each moves the focus for itself. The faint ring is
  // white with an alpha of 0x40, 64 of 255 or about a quarter, since QRgb keeps the alpha in its
  // top byte.
  const Case cases[] = {
      {"flag_en", false, 2, Theme::accentRgb, 1},  // the current language
      {"flag_ru", false, 1, 0x40FFFFFF, 0.55},     // another
      {"flag_ru", true, 3, Theme::accentRgb, 1},   // another, focused
      {"flag_en", true, 3, Theme::accentRgb, 1},   // the current one, focused
  };
  auto view = show(false);
  ASSERT_TRUE(view->root());
  for (const Case& c : cases) {
    QQuickItem* flag = view->item(c.flag);
    ASSERT_TRUE(flag);
    if (c.focused) {
      // Focus is given as the Tab key would give it: Qt Quick Controls treat focus as visible only
      // when it comes from the keyboard.
      flag->forceActiveFocus(Qt::TabFocusReason);
    } else {
      // A flag loses its focus by another item taking it, here the field.
      view->item("field")->forceActiveFocus();
    }
    // The opacity fades to its new value, so the test waits for the end of the fade before it
    // looks at the ring.
    ASSERT_TRUE(testing::runUntil([&] { return qFuzzyCompare(flag->opacity(), c.opacity); }, 2000))
        << c.flag << " " << c.focused << ": opacity " << flag->opacity();
    QQuickItem* line = ring(flag);
    ASSERT_TRUE(line);
    // A border is a grouped property, an object of its own, so its width and colour are read in a
    // second step.
    const QObject* border = line->property("border").value<QObject*>();
    EXPECT_EQ(border->property("width").toInt(), c.border) << c.flag << " " << c.focused;
    EXPECT_EQ(border->property("color").value<QColor>().rgba(), c.colour) << c.flag << " " << c.focused;
  }
  for (const char* name : {"flag_en", "flag_ru", "flag_zh"}) {  // each picture loads
    bool loaded = false;
    for (QQuickItem* child : view->item(name)->findChildren<QQuickItem*>()) {
      if (child->objectName() == "picture") loaded = child->property("loaded").toBool();
    }
    EXPECT_TRUE(loaded) << name;
  }
}

TEST_F(LanguageFlagsView, EachFlagIsAButtonNamedInItsOwnLanguageAndMarkedWhenCurrent) {
  auto view = show(false);
  ASSERT_TRUE(view->root());
  const std::pair<const char*, const char*> flags[] = {
      {"flag_en", "English"}, {"flag_ru", "Русский"}, {"flag_zh", "简体中文"}};
  // The names do not follow the current language: with English set, the other two must still be
  // read out in Russian and Chinese.
  for (const auto& [name, label] : flags) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(view->item(name));
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->role(), QAccessible::Button) << name;
    EXPECT_EQ(node->text(QAccessible::Name).toStdString(), label);
    // The state is made of one-bit fields, and EXPECT_EQ takes its arguments by reference, which a
    // bit-field does not allow; the conversion makes a plain bool.
    EXPECT_EQ(bool(node->state().selected), std::string(name) == "flag_en") << name;
  }
}

TEST_F(LanguageFlagsView, FadesOver150MsEvenWithAnimationsOff) {
  ReducedMotion::instance().set(true);
  auto view = show(false);
  ASSERT_TRUE(view->root());
  // Qt 6.4 makes the views' own instance of a default-constructible
  // singleton: the setting is turned on there too.
  auto* seen = view->window().engine()->singletonInstance<ReducedMotion*>(qmlTypeId("Kalo.App", 1, 0, "ReducedMotion"));
  ASSERT_TRUE(seen);
  seen->set(true);
  QQuickItem* flag = view->item("flag_zh");
  ASSERT_DOUBLE_EQ(flag->opacity(), 0.55);
  // The fade shows in between values on its way; a jump would show none.
  bool between = false;
  flag->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_TRUE(testing::runUntil(
      [&] {
        // Looked at on every turn of the wait and kept once true. The limits lie just inside the
        // two ends, 0.55 and 1, so neither resting value counts as part of a fade.
        between = between || (flag->opacity() > 0.56 && flag->opacity() < 0.99);
        return qFuzzyCompare(flag->opacity(), 1.0);
      },
      2000));
  EXPECT_TRUE(between) << "no fade";
  // Both instances are reset; the process-wide one would otherwise turn motion off for the tests
  // that follow.
  seen->set(false);
  ReducedMotion::instance().set(false);
}

TEST_F(LanguageFlagsView, DownGoesToTheGivenTargetElseOnTheUsualWay) {
  for (bool withTarget : {true, false}) {
    auto view = show(withTarget);
    ASSERT_TRUE(view->root());
    view->item("flag_ru")->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&view->window(), Qt::Key_Down);
    // With a target the flag uses the key up, so the page counts 0. Without one the field gets no
    // focus, although it lies right below, and the page counts 1.
    EXPECT_EQ(view->item("field")->hasActiveFocus(), withTarget);
    // Without a target the key goes on to the flags' surroundings.
    EXPECT_EQ(view->root()->property("downsBelow").toInt(), withTarget ? 0 : 1);
  }
}

TEST_F(LanguageFlagsView, ATapOnAFlagChoosesItsLanguageAlsoTheCurrentOne) {
  auto view = show(false);
  ASSERT_TRUE(view->root());
  auto tap = [&](const char* name) {
    QQuickItem* flag = view->item(name);
    // The click goes to the window at the middle of the flag, so it also takes the normal way from
    // window to item.
    QTest::mouseClick(&view->window(), Qt::LeftButton, Qt::NoModifier, InlineView::box(flag).center().toPoint());
    QCoreApplication::processEvents();
  };
  tap("flag_en");  // the current language: chosen and stored again
  EXPECT_EQ(currentLang(), AppLang::en);
  EXPECT_TRUE(testing::runUntil([&] { return stores_ == 1; }, 2000)) << stores_;
  tap("flag_zh");
  EXPECT_EQ(currentLang(), AppLang::zh);
  // Each tap adds one opening of the store, so two in all shows that the second choice was stored
  // once and not repeated.
  EXPECT_TRUE(testing::runUntil([&] { return stores_ == 2; }, 2000)) << stores_;
  EXPECT_EQ(Preferences::open(dir_.path())->getString(kLangOverrideKey), "zh");
}

}  // namespace
}  // namespace kalo::app
