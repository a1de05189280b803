#include "app/core/async/timed_wait.h"

#include "app/core/time/app_clock.h"

namespace kalo::app {

QCoro::Task<WaitEnd> timedWait(Completion* work, std::chrono::milliseconds limit, std::optional<CancelToken> cancel,
                               AppClock& clock) {
  if (work != nullptr && work->done()) co_return WaitEnd::finished;
  if (cancel && cancel->isCancelled()) co_return WaitEnd::cancelled;
  // Each end resumes this wait within its own call, so the first one is the
  // only one: the others go with `woken`, their context.
  Completion woken;
  WaitEnd end = WaitEnd::finished;
  const auto endAs = [&woken, &end](WaitEnd how) {
    return [&woken, &end, how] {
      end = how;
      woken.finish();
    };
  };
  if (work != nullptr) QObject::connect(work, &Completion::finished, &woken, endAs(WaitEnd::finished));
  clock.singleShot(limit, &woken, endAs(WaitEnd::ranOut));
  if (cancel) cancel->whenCancelled(&woken, endAs(WaitEnd::cancelled));
  co_await woken;
  co_return end;
}

}  // namespace kalo::app
