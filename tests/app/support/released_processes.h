#pragma once

// The end of a test that ran the connection controller: the broker
// processes its controllers let go of end and their objects go, so that
// nothing of them is left when the test process exits.
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>
#include <QEvent>

namespace kalo::app::testing {

// True once every released broker process has exited and its object is
// deleted, within `limitMs` of real time.
inline bool releasedProcessesGone(int limitMs = 15000) {
  return runUntil(
      [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return DesktopAutoVpn::releasedProcessCount() == 0;
      },
      limitMs);
}

}  // namespace kalo::app::testing
