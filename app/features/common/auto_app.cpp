#include "app/features/common/auto_app.h"

#include "app/core/i18n/app_lang.h"

#include <QLocale>

namespace kalo::app {

AutoApp::AutoApp(ProviderContainer& providers, DesktopTray& tray, std::function<void()> requestExit,
                 QObject* parent)
    : QObject(parent), gate_(providers), requestExit_(std::move(requestExit)) {
  // The language's choice has switched the toolkit's locale and texts
  // already, before any text is read again.
  providers.listen(appLangProvider, this, [this, &tray] {
    tray.refresh();  // the tray menu in the new language
    emit languageChanged();
  });
}

QString AutoApp::localeName() const { return langLocale(currentLang()).bcp47Name(); }

}  // namespace kalo::app
