/*
 * Derives each measure by plain arithmetic from the arguments alone; nothing is stored, so calls
 * can come in any order.
 */
#include "app/features/android_auto/home/home_layout.h"

#include <algorithm>

namespace kalo::app::home_layout {

bool smallScreen(double width, double height, double textScale) {
  return std::min(width, height) < 600 && (width < 375 || height < 720 || 16 * textScale > 20);
}

// At a text scale of 1.0 the product is 39, so 40 wins; at 1.5 it is 58.5.
double statusLineHeight(double textScale) { return std::max(40.0, 2.6 * 15 * textScale); }

double autoButtonSide(bool small, double width, double height) {
  return small ? std::min(0.26 * height, 0.58 * width) : 264;
}

bool advancedCompact(double availableHeight, bool small) {
  return availableHeight < 320 || (small && availableHeight < 490);
}

double advancedButtonSide(double availableHeight) { return std::clamp(0.28 * availableHeight, 48.0, 150.0); }

}  // namespace kalo::app::home_layout
