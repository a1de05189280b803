#pragma once

#include "app/core/theme/icon_font.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

namespace kalo::app {

// The app's dark colour scheme and its fonts, in one place; the views read
// them as the QML singleton `Theme`. Colours are ARGB.
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

#define KALO_THEME_COLOUR(name, value)                    \
 public:                                                  \
  static constexpr QRgb name##Rgb = value;                \
  QColor name() const { return QColor::fromRgba(value); } \
                                                          \
 private:                                                 \
  Q_PROPERTY(QColor name READ name CONSTANT)

  // The scheme's roles.
  KALO_THEME_COLOUR(primary, 0xFF6239EC)
  KALO_THEME_COLOUR(onPrimary, 0xFFFFFFFF)
  KALO_THEME_COLOUR(primaryContainer, 0xFF332170)
  KALO_THEME_COLOUR(onPrimaryContainer, 0xFFFFFFFF)
  KALO_THEME_COLOUR(secondary, 0xFF835FFD)
  KALO_THEME_COLOUR(onSecondary, 0xFFFFFFFF)
  KALO_THEME_COLOUR(secondaryContainer, 0xFF1C1641)
  KALO_THEME_COLOUR(onSecondaryContainer, 0xFFA0A0C7)
  KALO_THEME_COLOUR(tertiary, 0xFF2FE6A7)
  KALO_THEME_COLOUR(onTertiary, 0xFF00261A)
  KALO_THEME_COLOUR(tertiaryContainer, 0xFF332170)
  KALO_THEME_COLOUR(onTertiaryContainer, 0xFFFFFFFF)
  KALO_THEME_COLOUR(error, 0xFFFF1D38)
  KALO_THEME_COLOUR(onError, 0xFFFFFFFF)
  KALO_THEME_COLOUR(surface, 0xFF0F0B22)
  KALO_THEME_COLOUR(onSurface, 0xFFFFFFFF)
  KALO_THEME_COLOUR(surfaceContainerLowest, 0xFF02031C)
  KALO_THEME_COLOUR(surfaceContainerLow, 0xFF15122B)
  KALO_THEME_COLOUR(surfaceContainer, 0xFF1C1641)
  KALO_THEME_COLOUR(surfaceContainerHigh, 0xFF261E4E)
  KALO_THEME_COLOUR(surfaceContainerHighest, 0xFF261E4E)
  KALO_THEME_COLOUR(onSurfaceVariant, 0xFFA0A0C7)
  KALO_THEME_COLOUR(outline, 0xFF32309D)
  KALO_THEME_COLOUR(outlineVariant, 0xFF15122B)
  KALO_THEME_COLOUR(inverseSurface, 0xFFFFFFFF)
  KALO_THEME_COLOUR(onInverseSurface, 0xFF02031C)
  KALO_THEME_COLOUR(surfaceTint, 0xFF6239EC)
  KALO_THEME_COLOUR(schemeBackground, 0xFF121212)  // the scheme's older background role
  KALO_THEME_COLOUR(onBackground, 0xFFFFFFFF)

  // The page behind every screen.
  KALO_THEME_COLOUR(background, 0xFF02031C)
  KALO_THEME_COLOUR(text, 0xFFFFFFFF)
  // Keyboard focus, and text buttons.
  KALO_THEME_COLOUR(accent, 0xFF9FE0FF)
  // A failure's message line.
  KALO_THEME_COLOUR(warning, 0xFFFFB4A8)
  // A faint panel on the page.
  KALO_THEME_COLOUR(panel, 0x0FFFFFFF)
  // The dark translucent plate of the update notice.
  KALO_THEME_COLOUR(noticePlate, 0x99000000)
#undef KALO_THEME_COLOUR

  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  // The icon font (Font Awesome 4.7), loaded on the first read.
  Q_PROPERTY(QString iconFontFamily READ iconFontFamily CONSTANT)

 public:
  static constexpr char kFontFamily[] = "Inter";

  using QObject::QObject;
  QString fontFamily() const { return QString::fromLatin1(kFontFamily); }
  QString iconFontFamily() const { return kalo::app::iconFontFamily(); }
};

}  // namespace kalo::app
