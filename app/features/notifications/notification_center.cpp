#include "app/features/notifications/notification_center.h"

namespace kalo::app {

const Provider<NotificationCenter> notificationCenterProvider{
    [](ProviderContainer&) { return std::make_unique<NotificationCenter>(); }};

}  // namespace kalo::app
