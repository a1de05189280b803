#pragma once

#include <QString>

namespace kalo::app {

// The icon font's file: Font Awesome 4.7 as the system's package installs it.
inline constexpr char kIconFontPath[] = "/usr/share/fonts/opentype/font-awesome/FontAwesome.otf";

// The family of the icon font, loaded from kIconFontPath on the first call.
// When the file is missing or unreadable the family's usual name is given
// all the same: the icons then come out as boxes, which the views' glyph
// checks report.
QString iconFontFamily();

}  // namespace kalo::app
