#include "app/features/android_auto/quality/system_link.h"

namespace kalo::app {

QCoro::Task<QualityLink> systemLink(SystemLinkKind) { co_return QualityLink::failure(); }

}  // namespace kalo::app
