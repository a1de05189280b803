#pragma once

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

// Puts the toolkit in step with the language: its default locale (number
// and date formats, the window's locale) and the translations of its own
// control texts (Qt's "qtbase" and "qtdeclarative" catalogues), replaced on
// every change. Without a catalogue for the language the toolkit's texts
// stay English; that is logged once per language.
void applyToolkitLanguage(AppLang lang);

}  // namespace kalo::app
