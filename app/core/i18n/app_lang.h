#pragma once

#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kalo::app {

class Preferences;

// The interface languages, in declaration order.
enum class AppLang { en = 0, ru = 1, zh = 2 };

inline constexpr AppLang kAppLangs[] = {AppLang::en, AppLang::ru, AppLang::zh};
inline constexpr char kLangOverrideKey[] = "app_lang_override_v2";

QString langCode(AppLang lang);       // "en", "ru", "zh"
QString langLabel(AppLang lang);      // the flag's tooltip
QString langFlagAsset(AppLang lang);  // the flag's picture
QLocale langLocale(AppLang lang);     // zh with the simplified script

// The process-wide current language: Russian until the start-up load.
AppLang currentLang();
void setCurrentLang(AppLang lang);  // the value alone, for tests
// Makes `lang` current and switches the toolkit's locale and own texts to
// it; for the load and the notifier only.
void applyAppLang(AppLang lang);

// The text for the current language. The arguments come Russian, English,
// Chinese, always in that order.
QString tr(const QString& ru, const QString& en, const QString& zh);

// A user text kept as its choice of wordings rather than as words: each
// call gives it in the language current then, so a text held across a
// change of language reads in the new one.
using Wording = QString (*)();

// The language whose code is exactly `code`.
std::optional<AppLang> langByCode(const std::optional<QString>& code);

// Russian for a locale of language ru, Chinese for zh, else English.
AppLang langForLocale(const QLocale& locale);

// The first of the platform's preferred locales.
QLocale firstSystemLocale();

// The start-up language: the stored choice when it names a language, else
// the system locale's; sets the current language. Never fails. The store
// is opened through `openStore` (nothing when it cannot be opened).
QCoro::Task<AppLang> loadAppLang(std::function<std::shared_ptr<Preferences>()> openStore,
                                 std::function<QLocale()> systemLocale = firstSystemLocale);

// The current language as state others watch; `choose` applies a language
// at once and then stores it.
class AppLangNotifier final : public StateNotifier<AppLang> {
 public:
  explicit AppLangNotifier(std::function<std::shared_ptr<Preferences>()> openStore);
  void choose(AppLang lang);

 private:
  std::function<std::shared_ptr<Preferences>()> openStore_;
};

extern const Provider<AppLangNotifier> appLangProvider;

}  // namespace kalo::app
