/*
 * Queues store steps by linking each new one to the outcome of the one before it. `append` puts
 * its own outcome in as the tail and starts `run`, which waits for the earlier outcome and then
 * runs the step. Callers wait through `ended`, so a step's failure stays in the log.
 */
#include "app/core/async/store_chain.h"

#include <QLoggingCategory>

#include <exception>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcStoreChain, "kalo.store.chain")

// Waits for `outcome` without its error: the chain's waiters only learn
// that the work ended.
QCoro::Task<> ended(std::shared_ptr<SharedOutcome<void>> outcome) {
  try {
    co_await outcome->completion;
  } catch (const CompletionAbandoned&) {
  }
}

QCoro::Task<> runSync(std::function<void()> step) {
  step();
  co_return;
}

}  // namespace

QCoro::Task<> StoreChain::run(std::shared_ptr<SharedOutcome<void>> before, std::shared_ptr<bool> alive, Step step,
                              const char* what) {
  if (before) co_await ended(std::move(before));
  // The chain may have been destroyed during the wait above. `run` is static and holds its own
  // copy of the flag, so it can ask without touching a member.
  if (!*alive) co_return;
  try {
    QCoro::Task<> work = step();
    co_await std::move(work);
  } catch (const std::exception& error) {
    qCWarning(lcStoreChain) << what << "step failed:" << error.what();
  } catch (...) {
    qCWarning(lcStoreChain) << what << "step failed";
  }
}

QCoro::Task<> StoreChain::append(Step step) {
  auto next = std::make_shared<SharedOutcome<void>>();
  std::shared_ptr<SharedOutcome<void>> before = std::exchange(tail_, next);
  // `run` never throws, so `next` always ends with a value.
  fillOutcome(next, run(std::move(before), alive_, std::move(step), what_));
  return ended(std::move(next));
}

QCoro::Task<> StoreChain::appendSync(std::function<void()> step) {
  return append([step = std::move(step)] { return runSync(step); });
}

QCoro::Task<> StoreChain::idle() {
  if (!tail_) return []() -> QCoro::Task<> { co_return; }();
  return ended(tail_);
}

}  // namespace kalo::app
