#include "app/features/android_auto/sign_in/sign_in_layout.h"

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

SignInArrangement arrangeSignIn(double width, double height, double keyboardInset) {
  const double reach = height + keyboardInset;
  return {width >= 720 && reach >= 420 && width >= 1.1 * reach, keyboardInset > 0 || reach < 420};
}

LanguageFlagsModel::LanguageFlagsModel(ProviderContainer& providers, QObject* parent)
    : TextsModel(providers, parent), providers_(providers) {}

QStringList LanguageFlagsModel::codes() const {
  QStringList codes;
  for (AppLang lang : kAppLangs) codes << langCode(lang);
  return codes;
}

QString LanguageFlagsModel::current() const { return langCode(currentLang()); }

QStringList LanguageFlagsModel::labels() const {
  QStringList labels;
  for (AppLang lang : kAppLangs) labels << langLabel(lang);
  return labels;
}

void LanguageFlagsModel::choose(const QString& code) {
  if (std::optional<AppLang> lang = langByCode(code)) providers_.read(appLangProvider).choose(*lang);
}

}  // namespace kalo::app
