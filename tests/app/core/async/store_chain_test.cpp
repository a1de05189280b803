#include "app/core/async/store_chain.h"

#include "tests/app/support/log_capture.h"
#include "tests/app/support/task_outcome.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

// A step that records its start, waits for `gate` when given one, records
// its end, and fails when asked.
QCoro::Task<> recorded(std::vector<std::string>& log, std::string name, Completion* gate, bool fails) {
  log.push_back(name + " starts");
  if (gate != nullptr) co_await *gate;
  if (fails) throw std::runtime_error(name + " failed");
  log.push_back(name + " ends");
}

// Keeps how `task` ended in `out`; nobody awaits the keeper.
QCoro::Task<> runDetachedOutcome(testing::Outcome<void>& out, QCoro::Task<> task) {
  out = co_await testing::captured(std::move(task));
}

TEST(StoreChain, StepsRunOneAfterAnotherAndAnErrorEndsOnlyItsOwnStep) {
  testing::LogCapture logs;
  StoreChain chain("test");
  std::vector<std::string> log;
  Completion gate;
  std::vector<testing::Outcome<void>> ends(3);
  runDetachedOutcome(ends[0], chain.append([&] { return recorded(log, "first", &gate, false); }));
  runDetachedOutcome(ends[1], chain.append([&] { return recorded(log, "second", nullptr, true); }));
  runDetachedOutcome(ends[2], chain.append([&] { return recorded(log, "third", nullptr, false); }));
  // The second waits for the first, however long it takes.
  EXPECT_EQ(log, (std::vector<std::string>{"first starts"}));
  EXPECT_FALSE(ends[0].value || ends[1].value || ends[2].value);

  gate.finish();
  EXPECT_EQ(log,
            (std::vector<std::string>{"first starts", "first ends", "second starts", "third starts", "third ends"}));
  for (const testing::Outcome<void>& end : ends) {
    EXPECT_TRUE(end.value.has_value());
    EXPECT_FALSE(end.error);  // the failure of the second reaches nobody
  }
  EXPECT_EQ(logs.count("second failed"), 1);
}

TEST(StoreChain, EveryWaiterOfTheTailResumes) {
  StoreChain chain("test");
  std::vector<std::string> log;
  Completion gate;
  std::vector<testing::Outcome<void>> ends(3);
  runDetachedOutcome(ends[0], chain.append([&] { return recorded(log, "step", &gate, false); }));
  runDetachedOutcome(ends[1], chain.idle());
  runDetachedOutcome(ends[2], chain.idle());
  EXPECT_FALSE(ends[1].value || ends[2].value);
  gate.finish();
  EXPECT_TRUE(ends[0].value && ends[1].value && ends[2].value);

  testing::Outcome<void> idle;
  runDetachedOutcome(idle, StoreChain("empty").idle());
  EXPECT_TRUE(idle.value);
}

TEST(StoreChain, StepsQueuedWhenTheChainGoesAreNotRun) {
  std::vector<std::string> log;
  Completion gate;
  testing::Outcome<void> first, queued;
  {
    StoreChain chain("test");
    runDetachedOutcome(first, chain.append([&] { return recorded(log, "first", &gate, false); }));
    runDetachedOutcome(queued, chain.append([&] { return recorded(log, "second", nullptr, false); }));
  }
  gate.finish();
  EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends"}));
  EXPECT_TRUE(queued.value);  // its waiter still learns that it ended
}

}  // namespace
}  // namespace kalo::app
