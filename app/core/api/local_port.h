#pragma once

#include "app/core/async/cancel_token.h"

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace kalo::app {

class AppClock;

// Whether something on this machine accepts a TCP connection on 127.0.0.1
// at `port` within `limit` on `clock`; the connection is closed at once.
// A cancel of `token` ends the wait with false.
QCoro::Task<bool> acceptsConnection(AppClock& clock, int port, std::chrono::milliseconds limit, CancelToken token = {});

// A port on 127.0.0.1 that was free a moment ago: the system's pick for a
// listener that is closed again at once. None when no listener could bind.
std::optional<int> freeLocalPort();

}  // namespace kalo::app
