#pragma once

// Checks of rendered views: that every text can be drawn, that the controls
// lie inside the window apart from each other, and that a picture is
// neither blank nor all ink.
#include <QImage>
#include <QQuickItem>

#include <string>
#include <vector>

namespace kalo::app::testing {

// Every character of every visible text under `item` that the fonts the
// text is drawn with cannot show: each would come out as a box, and each
// entry names the characters, their text and the fonts tried.
std::vector<std::string> missingGlyphs(QQuickItem* item);

// Every visible control under `root` (a text, an input, an image, a button or
// an item the Tab key reaches) that does not lie wholly inside `root`'s box,
// and every two that overlap, one entry each; a control counts with the part
// of it that shows (what a clipping item, such as a scrolled view, hides is
// not drawn), and a control outside, or two overlapping, speak for the items
// inside them. A control and the items
// inside it do not count as overlapping; popups (tool tips, notices) lie
// above the screen on purpose and are left out, as are items of no control
// type (backgrounds, frames, layout items).
std::vector<std::string> layoutFaults(QQuickItem* root);

// The item named `name` in the visual tree under `root`, or null (views
// loaded by a Loader are not their window's QObject children).
QQuickItem* findItem(QQuickItem* root, const char* name);
// The first item named `name` that is on screen (it and its ancestors
// visible), else the first so named; none without one.
QQuickItem* findShownItem(QQuickItem* root, const char* name);

// The share of the picture's pixels that differ from its corner's colour.
double inkShare(const QImage& image);

}  // namespace kalo::app::testing
