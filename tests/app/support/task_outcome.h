#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kalo::app::testing {

// How a task ended: its value (std::monostate for a task without one), or
// what it threw.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

template <class T>
QCoro::Task<Outcome<T>> captured(QCoro::Task<T> task) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

// Runs the event loop until `task` ends (QCoro::waitFor cannot carry an
// exception out).
template <class T>
Outcome<T> runToEnd(QCoro::Task<T> task) {
  return QCoro::waitFor(captured(std::move(task)));
}

// The exception of an outcome as type E; nothing when it ended otherwise.
template <class E, class T>
std::optional<E> thrownAs(const Outcome<T>& outcome) {
  if (!outcome.error) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace kalo::app::testing
