/*
 * Keeps the process-wide interface language and what hangs on it: codes, labels, flag assets,
 * locales and the choice among three wordings. At start loadAppLang picks the stored code or else
 * the system locale. Later changes go through AppLangNotifier::choose, which applies the language,
 * updates its own state and then stores the code for the next start. Both paths meet in
 * applyAppLang, so the current value and the toolkit are switched by the same call.
 */
#include "app/core/i18n/app_lang.h"

#include "app/core/i18n/lang_watch.h"
#include "app/core/i18n/toolkit_texts.h"
#include "app/core/storage/preferences.h"

#include <QTimer>

namespace kalo::app {
namespace {

// A plain variable with no lock, so it is to be read and set on one thread.
AppLang current = AppLang::ru;

}  // namespace

// These codes are also the stored form of the choice: if one changes, langByCode no longer knows
// what an earlier run saved.
QString langCode(AppLang lang) {
  switch (lang) {
    case AppLang::en: return QStringLiteral("en");
    case AppLang::ru: return QStringLiteral("ru");
    case AppLang::zh: return QStringLiteral("zh");
  }
  return {};
}

QString langLabel(AppLang lang) {
  switch (lang) {
    case AppLang::en: return QStringLiteral("English");
    case AppLang::ru: return QStringLiteral("Русский");
    case AppLang::zh: return QStringLiteral("简体中文");
  }
  return {};
}

QString langFlagAsset(AppLang lang) {
  switch (lang) {
    case AppLang::en: return QStringLiteral("qrc:/assets/flags/gb.svg");
    case AppLang::ru: return QStringLiteral("qrc:/assets/flags/ru.svg");
    case AppLang::zh: return QStringLiteral("qrc:/assets/flags/cn.svg");
  }
  return {};
}

QLocale langLocale(AppLang lang) {
  switch (lang) {
    case AppLang::en: return QLocale(QLocale::English);
    case AppLang::ru: return QLocale(QLocale::Russian);
    case AppLang::zh: return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::AnyTerritory);
  }
  return QLocale::c();
}

AppLang currentLang() { return current; }
void setCurrentLang(AppLang lang) {
  if (lang == current) return;
  current = lang;
  emit LangWatch::instance().changed();
}

void applyAppLang(AppLang lang) {
  setCurrentLang(lang);
  applyToolkitLanguage(lang);
}

// The caller builds all three texts before one is picked, and the result is a plain string that
// does not follow a later change.
QString tr(const QString& ru, const QString& en, const QString& zh) {
  switch (current) {
    case AppLang::en: return en;
    case AppLang::ru: return ru;
    case AppLang::zh: return zh;
  }
  return en;
}

std::optional<AppLang> langByCode(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  for (AppLang lang : kAppLangs) {
    if (langCode(lang) == *code) return lang;
  }
  return std::nullopt;
}

AppLang langForLocale(const QLocale& locale) {
  // Qt names the language by its current code already; take the part
  // before any script or territory.
  const QString language = locale.name().section(QLatin1Char('_'), 0, 0).toLower();
  // Example: "zh_CN" has become "zh" and gives Chinese; "pt_BR" has become "pt", which matches
  // neither test and ends as English.
  if (language == QLatin1String("ru")) return AppLang::ru;
  if (language == QLatin1String("zh")) return AppLang::zh;
  return AppLang::en;
}

QLocale firstSystemLocale() {
  const QStringList preferred = QLocale::system().uiLanguages();
  return preferred.isEmpty() ? QLocale::system() : QLocale(preferred.first());
}

QCoro::Task<AppLang> loadAppLang(std::function<std::shared_ptr<Preferences>()> openStore,
                                 std::function<QLocale()> systemLocale) {
  std::shared_ptr<Preferences> store = openStore();
  std::optional<AppLang> stored;
  if (store) {
    std::optional<std::string> code = store->getString(kLangOverrideKey);
    if (code) stored = langByCode(QString::fromStdString(*code));
  }
  // A missing store, a missing key and an unknown code such as "RU" (the match is case-sensitive)
  // all leave stored empty, so the system locale decides.
  const AppLang lang = stored ? *stored : langForLocale(systemLocale());
  applyAppLang(lang);
  co_return lang;
}

// The starting state is a copy taken once: a notifier built before loadAppLang stays at Russian
// until choose is called, as the load updates no notifier.
AppLangNotifier::AppLangNotifier(std::function<std::shared_ptr<Preferences>()> openStore)
    : StateNotifier<AppLang>(currentLang()), openStore_(std::move(openStore)) {}

void AppLangNotifier::choose(AppLang lang) {
  // The toolkit's locale and texts switch before any watcher hears of the
  // change, so every text read again formats in the new language.
  applyAppLang(lang);
  setState(lang);
  // Stored after the change has taken effect; a failure keeps the choice
  // for this run only. Writes run in call order on the event loop.
  QTimer::singleShot(0, this, [this, lang] {
    QString error;
    // The notifier is the timer's context, so this write is dropped if the notifier is gone by
    // then.
    std::shared_ptr<Preferences> store = openStore_();
    if (!store || !store->set(kLangOverrideKey, langCode(lang).toStdString(), &error)) {
      qWarning("The language choice lasts for this run only: %s",
               qUtf8Printable(store ? error : QStringLiteral("the preferences cannot be opened")));
    }
  });
}

const Provider<AppLangNotifier> appLangProvider{
    [](ProviderContainer&) { return std::make_unique<AppLangNotifier>([] { return Preferences::openDefault(); }); },
    "appLang"};

}  // namespace kalo::app
