#pragma once

#include "app/core/async/shared_task.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kalo::app {

// Store steps that run one after another: each starts when the one before
// it has ended, however that ended. An error ends only its own step; it is
// logged under `what` and never reaches whoever waits. Steps still queued
// when the chain goes are not run.
class StoreChain {
 public:
  using Step = std::function<QCoro::Task<>()>;

  explicit StoreChain(const char* what) : what_(what) {}
  ~StoreChain() { *alive_ = false; }
  StoreChain(const StoreChain&) = delete;
  StoreChain& operator=(const StoreChain&) = delete;

  // Appends `step` and gives the chain's new tail: awaiting it waits for
  // this step and every one before it. Never throws.
  QCoro::Task<> append(Step step);
  // The same for a step that does its work at once.
  QCoro::Task<> appendSync(std::function<void()> step);
  // The tail as it is now: every step appended so far has ended.
  QCoro::Task<> idle();

 private:
  static QCoro::Task<> run(std::shared_ptr<SharedOutcome<void>> before, std::shared_ptr<bool> alive, Step step,
                           const char* what);

  const char* what_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<SharedOutcome<void>> tail_;
};

}  // namespace kalo::app
