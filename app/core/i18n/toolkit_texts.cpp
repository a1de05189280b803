/*
 * Switches Qt's default locale and its own control texts to a language, removing the former
 * translators before loading new ones; a catalogue that fails to load is left out.
 */
#include "app/core/i18n/toolkit_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSet>
#include <QTranslator>

#include <memory>
#include <vector>

namespace kalo::app {
namespace {

// The suffix of Qt's catalogue files for a language; none for English, the
// language the toolkit's texts are written in.
QString catalogueSuffix(AppLang lang) {
  switch (lang) {
    case AppLang::en: return {};
    case AppLang::ru: return QStringLiteral("ru");
    case AppLang::zh: return QStringLiteral("zh_CN");
  }
  return {};
}

// Owns the translators in use. Qt keeps only a pointer to an installed one, so it must stay alive
// until it is removed.
std::vector<std::unique_ptr<QTranslator>>& installed() {
  static std::vector<std::unique_ptr<QTranslator>> translators;
  return translators;
}

}  // namespace

void applyToolkitLanguage(AppLang lang) {
  // Done before the check for an application, as the default locale needs none while installing
  // translators does.
  QLocale::setDefault(langLocale(lang));
  if (QCoreApplication::instance() == nullptr) return;
  for (const std::unique_ptr<QTranslator>& translator : installed())
    QCoreApplication::removeTranslator(translator.get());
  installed().clear();
  const QString suffix = catalogueSuffix(lang);
  if (suffix.isEmpty()) return;
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  for (const char* catalogue : {"qtbase", "qtdeclarative"}) {
    auto translator = std::make_unique<QTranslator>();
    const QString name = QString::fromLatin1(catalogue) + QLatin1Char('_') + suffix;
    if (!translator->load(name, folder)) {
      // Keyed by the full name, such as qtbase_ru, so the two catalogues are reported separately,
      // each once per run.
      static QSet<QString> reported;
      if (!reported.contains(name)) {
        reported.insert(name);
        qWarning("No toolkit translation %s in %s: the toolkit's own texts stay in English", qUtf8Printable(name),
                 qUtf8Printable(folder));
      }
      continue;
    }
    QCoreApplication::installTranslator(translator.get());
    installed().push_back(std::move(translator));
  }
}

}  // namespace kalo::app
