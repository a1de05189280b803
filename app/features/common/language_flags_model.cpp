/*
 * Feeds the language picker with lists that all walk kAppLangs in order, so one index means the
 * same language in codes, pictures and labels. A chosen code travels back through choose to the
 * language provider's object.
 */
#include "app/features/common/language_flags_model.h"

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

LanguageFlagsModel::LanguageFlagsModel(ProviderContainer& providers, QObject* parent)
    : TextsModel(providers, parent), providers_(providers) {}

QStringList LanguageFlagsModel::codes() const {
  QStringList codes;
  for (AppLang lang : kAppLangs) codes << langCode(lang);
  return codes;
}

QStringList LanguageFlagsModel::pictures() const {
  QStringList pictures;
  for (AppLang lang : kAppLangs) pictures << langFlagAsset(lang);
  return pictures;
}

QString LanguageFlagsModel::current() const { return langCode(currentLang()); }

QStringList LanguageFlagsModel::labels() const {
  QStringList labels;
  for (AppLang lang : kAppLangs) labels << langLabel(lang);
  return labels;
}

// A code that langByCode does not know is ignored and the language stays as it is.
void LanguageFlagsModel::choose(const QString& code) {
  if (std::optional<AppLang> lang = langByCode(code)) providers_.read(appLangProvider).choose(*lang);
}

}  // namespace kalo::app
