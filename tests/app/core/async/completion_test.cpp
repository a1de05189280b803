/*
 * Checks that destroying a Completion resumes the coroutines still waiting on it with a
 * CompletionAbandoned exception, in the order in which they began to wait.
 */
#include "app/core/async/completion.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

TEST(Completion, DestroyedWithWaitersFailsThemInsteadOfLeavingThemSuspended) {
  auto completion = std::make_unique<Completion>();
  std::vector<std::string> outcomes;
  // The name is taken by value, so it lives in the coroutine's frame across the suspension.
  auto waiter = [&](std::string name) -> QCoro::Task<> {
    try {
      co_await *completion;
      outcomes.push_back(name + " finished");
    } catch (const CompletionAbandoned&) {
      outcomes.push_back(name + " abandoned");
    }
  };
  waiter("a");
  waiter("b");
  EXPECT_TRUE(outcomes.empty());
  completion.reset();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"a abandoned", "b abandoned"}));
}

}  // namespace
}  // namespace kalo::app
