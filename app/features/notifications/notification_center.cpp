#include "app/features/notifications/notification_center.h"

namespace kalo::app {

QCoro::Task<> NotificationCenter::attach(AuthAuthenticated) { co_return; }

QCoro::Task<> NotificationCenter::askOnce(AuthState) { co_return; }

const Provider<NotificationCenter> notificationCenterProvider{
    [](ProviderContainer&) { return std::make_unique<NotificationCenter>(); }, "notificationCenterProvider"};

}  // namespace kalo::app
