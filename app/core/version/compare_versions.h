#pragma once

#include <QString>

namespace kalo::app {

// Compares two dotted versions part by part: 1 when `a` is newer, -1 when
// `b` is, 0 when they are equal. Each part is a whole number of any length,
// compared exactly; a part that is no number counts as 0, and so does a
// missing one, so 1.2 equals 1.2.0 and 1.10 is newer than 1.9.
int compareVersions(const QString& a, const QString& b);

// Whether `text` is three dot-separated decimal numbers and nothing else
// (no sign, no blank, no line end).
bool isThreePartVersion(const QString& text);

}  // namespace kalo::app
