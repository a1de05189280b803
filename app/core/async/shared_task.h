#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/async/completion.h"
#include "app/core/async/timed_wait.h"
#include "app/core/time/app_clock.h"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace kalo::app {

// The outcome of one operation, shared by everyone who waits for it.
template <class T>
struct SharedOutcome {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Completion completion;
  std::optional<Stored> value;
  std::exception_ptr error;
};

// Starts `work` and fills `outcome` when it ends; nobody awaits the runner.
template <class T>
QCoro::Task<> fillOutcome(std::shared_ptr<SharedOutcome<T>> outcome, QCoro::Task<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      outcome->value.emplace();
    } else {
      outcome->value.emplace(co_await std::move(work));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->completion.finish();
}

// Waits for `outcome`; its value, or its exception rethrown.
template <class T>
QCoro::Task<T> awaitOutcome(std::shared_ptr<SharedOutcome<T>> outcome) {
  co_await outcome->completion;
  if (outcome->error) std::rethrow_exception(outcome->error);
  // A copy for each waiter: QCoro moves from a named value it is given.
  if constexpr (!std::is_void_v<T>) co_return T(*outcome->value);
}

// One operation in flight at a time: a caller who comes while it runs gets
// the same result (or exception) as the one who started it; a caller after
// its end starts a new one. QCoro's own Task hands its result to one
// awaiter only.
template <class T>
class SharedTask {
 public:
  QCoro::Task<T> run(const std::function<QCoro::Task<T>()>& start) {
    if (!current_ || current_->completion.done()) {
      auto outcome = std::make_shared<SharedOutcome<T>>();
      current_ = outcome;  // a caller that `start` itself makes joins this run
      QCoro::Task<T> work;
      try {
        work = start();
      } catch (...) {
        // A start that throws before it hands out its work ends this run
        // with that exception: the next call starts afresh.
        outcome->error = std::current_exception();
        outcome->completion.finish();
        return awaitOutcome(std::move(outcome));
      }
      fillOutcome(outcome, std::move(work));
    }
    return awaitOutcome(current_);
  }
  bool running() const { return current_ && !current_->completion.done(); }

 private:
  std::shared_ptr<SharedOutcome<T>> current_;
};

// Starts `work` and waits for it as timedWait does: its value, or nothing
// when the wait ended first.
template <class T>
QCoro::Task<std::optional<typename SharedOutcome<T>::Stored>> waitedOutcome(QCoro::Task<T> work,
                                                                            std::chrono::milliseconds limit,
                                                                            std::optional<CancelToken> cancel,
                                                                            AppClock& clock) {
  auto outcome = std::make_shared<SharedOutcome<T>>();
  fillOutcome(outcome, std::move(work));
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  QCoro::Task<WaitEnd> waiting = timedWait(&outcome->completion, limit, std::move(cancel), clock);
  const WaitEnd end = co_await std::move(waiting);
  using Result = std::optional<typename SharedOutcome<T>::Stored>;
  // Spelled out: QCoro keeps a task's value in a variant whose first member
  // is std::monostate, and a bare monostate would land there.
  if (end != WaitEnd::finished) co_return Result();
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return Result(std::move(*outcome->value));
}

// Waits at most `limit` for `work`: its value (std::monostate for work
// without one), or nothing when the time ran out first. The work goes on
// either way and may still fill its caches.
template <class T>
QCoro::Task<std::optional<typename SharedOutcome<T>::Stored>> withTimeout(QCoro::Task<T> work,
                                                                          std::chrono::milliseconds limit) {
  return waitedOutcome(std::move(work), limit, std::nullopt, AppClock::instance());
}

// The same on `clock`, and nothing either when `cancel` is cancelled first
// (at once when it already is, unless the work has already ended). What
// the work throws reaches the caller only when it ends first.
template <class T>
QCoro::Task<std::optional<typename SharedOutcome<T>::Stored>> withTimeout(QCoro::Task<T> work,
                                                                          std::chrono::milliseconds limit,
                                                                          CancelToken cancel,
                                                                          AppClock& clock = AppClock::instance()) {
  return waitedOutcome(std::move(work), limit, std::optional<CancelToken>(std::move(cancel)), clock);
}

}  // namespace kalo::app
