#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace kalo::app {

enum class AppLang;

// The name of a two-letter code in the current language; exact lookup.
std::optional<QString> countryNameFor(const QString& code);
// The same in a given language.
std::optional<QString> countryNameIn(AppLang lang, const QString& code);
// The first code whose Russian name is exactly `name`.
std::optional<QString> countryCodeForRussianName(const std::optional<QString>& name);
// A text trimmed and upper-cased when it is two letters A-Z and no pseudo
// code; anything else (another type included) gives nothing.
std::optional<QString> normalizeCountryCode(const QVariant& value);
// The flag emoji of a code: its two regional indicator symbols.
std::optional<QString> countryFlagFor(const QVariant& value);

}  // namespace kalo::app
