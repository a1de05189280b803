/*
 * Launches the tray host program with the bus address as its only argument.
 */
#include "testing/tray-host/tray_host.h"

namespace kalo::testing_support {

TrayHost::TrayHost(const QString& busAddress, int readyLimitMs)
    : child_(KALO_TRAY_HOST_PATH, {busAddress.toStdString()}, "the tray host", readyLimitMs) {}

}  // namespace kalo::testing_support
