#pragma once

// Checks of rendered views: that every text can be drawn, and that a
// picture is neither blank nor all ink.
#include <QImage>
#include <QQuickItem>

#include <string>
#include <vector>

namespace kalo::app::testing {

// Every character of every visible text under `item` that the fonts the
// text is drawn with cannot show: each would come out as a box, and each
// entry names the characters, their text and the fonts tried.
std::vector<std::string> missingGlyphs(QQuickItem* item);

// The share of the picture's pixels that differ from its corner's colour.
double inkShare(const QImage& image);

}  // namespace kalo::app::testing
