#pragma once

// Runs the Qt event loop until a condition holds, within a limit.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace kalo::testing_support {

// False when `limitMs` passed first.
inline bool runUntil(const std::function<bool()>& condition, int limitMs) {
  const QDeadlineTimer deadline(limitMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace kalo::testing_support
