/*
 * Passes each change that appLangProvider reports on to the views as textsChanged.
 */
#include "app/core/i18n/texts_model.h"

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

TextsModel::TextsModel(ProviderContainer& providers, QObject* parent) : QObject(parent) {
  providers.listen(appLangProvider, this, [this] { emit textsChanged(); });
}

}  // namespace kalo::app
