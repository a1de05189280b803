/*
 * Picks a sheet's slide times; reduced motion makes both 0.
 */
#include "app/core/theme/motion_sheet_style.h"

namespace kalo::app {

SheetMotion motionSheetStyleOf(bool reducedMotion) {
  if (reducedMotion) return {};
  return {310, 240};
}

}  // namespace kalo::app
