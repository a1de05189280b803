/*
 * Checks that strings owned by Qt itself, not by the app, switch with the app's language. Each row
 * chooses a language, asks the translator directly, then builds a dialog button box in QML and
 * reads its Cancel text.
 */
#include "app/core/i18n/toolkit_texts.h"

#include "app/core/i18n/app_lang.h"
#include "tests/app/core/i18n/language_test.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kalo::app {
namespace {

using testing::LanguageTest;

TEST_F(LanguageTest, TheToolkitsOwnTextsFollowTheLanguage) {
  AppLangNotifier notifier(store());
  struct Case {
    AppLang lang;
    QString cancel;
  };
  for (const Case& c : std::vector<Case>{{AppLang::ru, QString::fromUtf8("Отмена")},
                                         {AppLang::zh, QString::fromUtf8("取消")},
                                         {AppLang::en, "Cancel"}}) {
    // No events are processed between choosing and translating, so the toolkit's texts must change
    // within this call. The first row chooses the Russian already set by the fixture and still
    // needs the right text.
    notifier.choose(c.lang);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), c.cancel) << langCode(c.lang).toStdString();
    // A control of the toolkit made now shows its text in the language.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick.Controls\n"
        "DialogButtonBox {\n"
        "  standardButtons: DialogButtonBox.Cancel\n"
        "  function cancelText() { return standardButton(DialogButtonBox.Cancel).text }\n"
        "}",
        QUrl("qrc:/test/Buttons.qml"));
    // Declared after the engine, so the control is destroyed before the engine it was created
    // with.
    std::unique_ptr<QObject> box(component.create());
    ASSERT_TRUE(box) << component.errorString().toStdString();
    QVariant text;
    // An untyped QML function returns its value as a QVariant, so the return argument must be one
    // too.
    ASSERT_TRUE(QMetaObject::invokeMethod(box.get(), "cancelText", Q_RETURN_ARG(QVariant, text)));
    EXPECT_EQ(text.toString(), c.cancel) << langCode(c.lang).toStdString();
  }
}

}  // namespace
}  // namespace kalo::app
