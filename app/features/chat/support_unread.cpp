#include "app/features/chat/support_unread.h"

namespace kalo::app {

const Provider<SupportUnread> supportUnreadProvider{
    [](ProviderContainer&) { return std::make_unique<SupportUnread>(); }, "supportUnreadProvider"};

}  // namespace kalo::app
