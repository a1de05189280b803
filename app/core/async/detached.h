#pragma once

#include <QCoroTask>

#include <functional>

namespace kalo::app {

// Starts work that nobody awaits. Whatever it throws, at its start or
// later, and of whatever type, is caught here and logged as a failure of
// `what`; nothing is passed on.
void runDetached(const char* what, std::function<QCoro::Task<>()> start);

// Once the event loop has ended, and before the objects go, lets the work
// cancelled since then run to its end: a cancelled transfer resumes its waiter through a posted event,
// and the waiter may post the next step. A fixed number of passes, so that
// work which ignores its cancel cannot hold the exit; timers do not fire.
void finishCancelledWork();

}  // namespace kalo::app
