#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/completion.h"

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace kalo::app {

class AppClock;

// How a timed wait ended.
enum class WaitEnd { finished, ranOut, cancelled };

// Waits until `work` finishes (null: nothing to wait for), `limit` passes
// on `clock` or `cancel` is cancelled (none: nothing cancels it), whichever
// comes first; at once when `work` has already finished or `cancel` is
// already cancelled, in that order. The wait beneath withTimeout and
// AppClock::sleep.
QCoro::Task<WaitEnd> timedWait(Completion* work, std::chrono::milliseconds limit, std::optional<CancelToken> cancel,
                               AppClock& clock);

}  // namespace kalo::app
