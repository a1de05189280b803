/*
 * Checks how concurrent callers share one run of asynchronous work, and how a wait for such work
 * is cut short by a time limit or a cancel. The work is made of small coroutines that suspend on a
 * Completion, so a test decides when each one ends and can look at the state before and after.
 * Time is a VirtualClock that moves only when advanced. A clock installed in AppClock is a local
 * of its test and is taken out again before the test ends.
 */
#include "app/core/async/shared_task.h"

#include "app/core/time/app_clock.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

// Work the test finishes by hand.
QCoro::Task<int> finishedBy(Completion& trigger, int value, int* started) {
  // Counted before the first suspension, so a test sees at once whether a call began a new run or
  // joined the one under way.
  ++*started;
  co_await trigger;
  // The sign picks the ending: -1 throws, 5 is returned.
  if (value < 0) throw std::runtime_error("failed");
  co_return value;
}

// Whether `task` ends with an exception (QCoro::waitFor cannot carry one).
QCoro::Task<bool> throws(QCoro::Task<int> task) {
  try {
    co_await std::move(task);
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

TEST(SharedTask, HandsOneRunsResultToEveryCallerWhileItRuns) {
  SharedTask<int> shared;
  int started = 0;
  // Held by pointer so that a fresh Completion can replace the finished one below; the lambdas
  // look at it only when a run starts.
  auto trigger = std::make_unique<Completion>();
  auto start = [&] { return finishedBy(*trigger, 5, &started); };
  QCoro::Task<int> a = shared.run(start);
  QCoro::Task<int> b = shared.run(start);
  // The second call joined the first run, so its `start` was not called.
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(shared.running());
  trigger->finish();
  EXPECT_EQ(QCoro::waitFor(std::move(a)), 5);
  EXPECT_EQ(QCoro::waitFor(std::move(b)), 5);

  // After the end a new run starts; its exception reaches every caller.
  trigger = std::make_unique<Completion>();
  auto failing = [&] { return finishedBy(*trigger, -1, &started); };
  QCoro::Task<int> c = shared.run(failing);
  QCoro::Task<int> d = shared.run(failing);
  EXPECT_EQ(started, 2);
  trigger->finish();
  EXPECT_TRUE(QCoro::waitFor(throws(std::move(c))));
  EXPECT_TRUE(QCoro::waitFor(throws(std::move(d))));
}

QCoro::Task<std::string> textFinishedBy(Completion& trigger) {
  co_await trigger;
  co_return std::string("a text long enough to live on the heap, not in the string itself");
}

TEST(SharedTask, GivesEveryCallerTheWholeValue) {
  SharedTask<std::string> shared;
  Completion trigger;
  auto start = [&] { return textFinishedBy(trigger); };
  QCoro::Task<std::string> a = shared.run(start);
  QCoro::Task<std::string> b = shared.run(start);
  trigger.finish();
  EXPECT_EQ(QCoro::waitFor(std::move(a)), "a text long enough to live on the heap, not in the string itself");
  // A result moved out to the first caller would leave an emptied string here; a short text might
  // hide that.
  EXPECT_EQ(QCoro::waitFor(std::move(b)), "a text long enough to live on the heap, not in the string itself");
}

QCoro::Task<> finishedByNothing(Completion& trigger, int* started) {
  ++*started;
  co_await trigger;
}

TEST(SharedTask, SharesWorkWithoutAValueToo) {
  SharedTask<void> shared;
  int started = 0;
  Completion trigger;
  bool a = false, b = false;
  auto waitA = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    a = true;
  };
  auto waitB = [&]() -> QCoro::Task<> {
    co_await shared.run([&] { return finishedByNothing(trigger, &started); });
    b = true;
  };
  waitA();
  waitB();
  EXPECT_EQ(started, 1);
  trigger.finish();
  EXPECT_TRUE(a && b);

  VirtualClock clock;
  AppClock::install(&clock);
  Completion never;
  // The outer optional says whether the wait has ended, the inner one whether the work ended
  // within the limit. Work without a value shows as std::monostate.
  std::optional<std::optional<std::monostate>> result;
  auto timed = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedByNothing(never, &started), 100ms); };
  timed();
  clock.advance(100ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  AppClock::install(nullptr);
  // The timed-out work is still suspended here; finishing it lets its coroutine run to its end
  // before `never` is destroyed.
  never.finish();
}

TEST(WithTimeout, GivesUpAtItsLimitInVirtualTimeWhileTheWorkGoesOn) {
  VirtualClock clock;
  AppClock::install(&clock);
  int started = 0;
  Completion trigger;
  std::optional<std::optional<int>> result;
  auto waiting = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(trigger, 9, &started), 2000ms); };
  waiting();
  // One millisecond short of the limit the wait must still be open; the next advance makes it 1999
  // + 1 = 2000.
  clock.advance(1999ms);
  EXPECT_FALSE(result.has_value());
  clock.advance(1ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  trigger.finish();  // the work still ends cleanly

  Completion quick;
  // Cleared so that the outcome of the first wait cannot pass for that of the second.
  result.reset();
  auto quickWait = [&]() -> QCoro::Task<> { result = co_await withTimeout(finishedBy(quick, 3, &started), 2000ms); };
  quickWait();
  quick.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 3);

  // Work without a value that ends in time.
  Completion ends;
  std::optional<std::optional<std::monostate>> ended;
  auto voidWait = [&]() -> QCoro::Task<> { ended = co_await withTimeout(finishedByNothing(ends, &started), 2000ms); };
  voidWait();
  ends.finish();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  AppClock::install(nullptr);
}

// Work that ends when `trigger` finishes: with 7, or with an exception
// when `fails` is set by then.
QCoro::Task<int> endedBy(Completion& trigger, const bool& fails) {
  co_await trigger;
  // `fails` is a reference read only after the trigger, so a step can still choose the failure
  // while the work is waiting.
  if (fails) throw std::runtime_error("failed");
  co_return 7;
}

// Each case replays its steps one by one. With the steps toNearlyTheLimit, ends, toTheLimit,
// cancel, an `endsAfter` of 2 means that the wait ended at `ends` and that the two later steps
// changed nothing.
TEST(WithTimeout, WithACancelTokenEndsAtTheWorkTheLimitOrTheCancelWhicheverComesFirst) {
  enum class Step { ends, fails, cancel, toNearlyTheLimit, toTheLimit };
  struct Case {
    const char* name;
    std::vector<Step> before;  // taken before the wait starts
    std::vector<Step> steps;
    std::string result;     // the value, "none" or "throws"
    std::size_t endsAfter;  // steps taken when the wait ended
  };
  using enum Step;
  const std::vector<Case> cases = {
      {"the work first", {}, {toNearlyTheLimit, ends, toTheLimit, cancel}, "7", 2},
      {"the limit first", {}, {toNearlyTheLimit, toTheLimit, cancel, ends}, "none", 2},
      {"the cancel first", {}, {toNearlyTheLimit, cancel, toTheLimit, ends}, "none", 2},
      {"cancelled before it starts", {cancel}, {toTheLimit, ends}, "none", 0},
      {"the cancel after the work ended", {}, {ends, cancel, toNearlyTheLimit, toTheLimit}, "7", 1},
      {"the work ended before it starts, then cancelled", {ends, cancel}, {toTheLimit}, "7", 0},
      {"work that throws", {}, {toNearlyTheLimit, fails, toTheLimit, cancel}, "throws", 2},
      {"work that throws after the limit", {}, {toNearlyTheLimit, toTheLimit, fails}, "none", 2},
      {"work that throws after the cancel", {}, {cancel, fails, toTheLimit}, "none", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;  // not installed: the wait runs on the clock it is given
    auto trigger = std::make_unique<Completion>();
    bool failing = false;
    CancelToken token;
    std::size_t taken = 0;
    // Stays empty while the wait goes on, so a wait that never ends cannot match an `endsAfter` of
    // 0.
    std::optional<std::size_t> endedAfter;
    std::string result;
    const auto take = [&](Step step) {
      switch (step) {
        case ends: trigger->finish(); break;
        case fails:
          failing = true;
          trigger->finish();
          break;
        case cancel: token.cancel(); break;
        // The target is a point in time, not a distance. Once this step has brought the clock to
        // 1999, toTheLimit adds 1 ms; from 0 it would add the full 2000.
        case toNearlyTheLimit: clock.advance(1999ms - std::chrono::milliseconds(clock.monotonicMs())); break;
        case toTheLimit: clock.advance(2000ms - std::chrono::milliseconds(clock.monotonicMs())); break;
      }
    };
    // Work that has already ended wins over a token that is already cancelled: ends, cancel gives
    // "7", while cancel alone gives "none".
    for (Step step : c.before) take(step);
    auto waiting = [&]() -> QCoro::Task<> {
      try {
        const std::optional<int> value = co_await withTimeout(endedBy(*trigger, failing), 2000ms, token, clock);
        result = value ? std::to_string(*value) : "none";
      } catch (const std::runtime_error&) {
        result = "throws";
      }
      endedAfter = taken;
    };
    waiting();
    for (Step step : c.steps) {
      // Counted before the step is taken, so a wait that the second step ends records 2.
      ++taken;
      take(step);
    }
    EXPECT_EQ(endedAfter, c.endsAfter);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(trigger->done());  // every case lets the work end
  }
}

QCoro::Task<int> throwsAtOnce() {
  // The co_return is never reached but makes this a coroutine, so the exception ends up in its
  // task. The lambda in the first case below has none and throws out of the call itself.
  throw std::runtime_error("failed before it began");
  co_return 0;
}

TEST(SharedTask, AStartThatThrowsBeforeItsFirstSuspensionFailsItsCallerAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<int>()> start;
  };
  for (const Case& c : std::vector<Case>{
           {"throws instead of handing out work", []() -> QCoro::Task<int> { throw std::runtime_error("no start"); }},
           {"a coroutine that throws at once", [] { return throwsAtOnce(); }},
       }) {
    SharedTask<int> shared;
    // The wrapping coroutine turns an exception thrown straight out of `run` into a failed task as
    // well, so `throws` can judge both cases alike.
    auto caller = [&]() -> QCoro::Task<int> { co_return co_await shared.run(c.start); };
    EXPECT_TRUE(QCoro::waitFor(throws(caller()))) << c.name;
    // Were the failed start still marked as running, the next caller would join work that does not
    // exist.
    EXPECT_FALSE(shared.running()) << c.name;
    // The next call starts afresh and gets its own result.
    int started = 0;
    Completion trigger;
    std::optional<int> got;
    auto waiting = [&]() -> QCoro::Task<> {
      got = co_await shared.run([&] { return finishedBy(trigger, 4, &started); });
    };
    waiting();
    EXPECT_EQ(started, 1) << c.name;
    trigger.finish();
    EXPECT_EQ(got, 4) << c.name;
  }
}

}  // namespace
}  // namespace kalo::app
