#pragma once

#include <QCoroTask>

#include <functional>

namespace kalo::app {

// Starts work that nobody awaits. Whatever it throws, at its start or
// later, and of whatever type, is caught here and logged as a failure of
// `what`; nothing is passed on.
void runDetached(const char* what, std::function<QCoro::Task<>()> start);

}  // namespace kalo::app
