/*
 * Decides the top bar's layout and supplies the footer notice, both from compile-time values.
 */
#include "app/features/common/frame_rule.h"

namespace kalo::app {

bool topBarInOneRow(double width) { return width >= kTopBarOneRowWidth; }

QString makerNotice() { return QStringLiteral(KALO_MAKER_NOTICE); }

}  // namespace kalo::app
