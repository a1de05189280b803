#include "app/features/android_auto/connection/auto_vpn.h"

namespace kalo::app {

const Provider<AutoVpn> autoVpnProvider{[](ProviderContainer&) { return std::make_unique<AutoVpn>(); }};

}  // namespace kalo::app
