/*
 * Checks the app's clock by moving time by hand. A virtual clock stands in as the process-wide one
 * while a fixture test runs, so coroutine sleeps and timers end exactly when the test advances it.
 * The last test sets the system clock and a virtual one side by side and expects the same timer
 * rules from both.
 */
#include "app/core/time/app_clock.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

class VirtualTime : public ::testing::Test {
 protected:
  // The clock is a member, so it exists before this body installs its address, and the destructor
  // uninstalls it before the member dies.
  VirtualTime() { AppClock::install(&clock_); }
  ~VirtualTime() override { AppClock::install(nullptr); }
  VirtualClock clock_;
};

TEST_F(VirtualTime, ASleepRunsOutOrEndsEarlyOnCancel) {
  std::vector<std::string> log;
  // Name and token are taken by value, so they live in the coroutine's frame across the wait. The
  // log is reached through the lambda's capture, so the lambda must outlive the sleeps.
  auto sleeper = [&](std::string name, CancelToken token) -> QCoro::Task<> {
    const bool ranOut = co_await AppClock::instance().sleep(1000ms, token);
    log.push_back(name + (ranOut ? " ran out" : " cancelled"));
  };
  CancelToken quiet, cancelled, early;
  early.cancel();
  sleeper("quiet", quiet);
  sleeper("cancelled", cancelled);
  sleeper("early", early);
  // A token cancelled beforehand ends its sleep at once, without the clock moving.
  EXPECT_EQ(log, std::vector<std::string>{"early cancelled"});
  clock_.advance(400ms);
  cancelled.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"early cancelled", "cancelled cancelled"}));
  clock_.advance(599ms);
  // 400 + 599 = 999 ms, one short of the 1000 the quiet sleeper asked for.
  EXPECT_EQ(log.size(), 2u);
  clock_.advance(1ms);
  EXPECT_EQ(log.back(), "quiet ran out");
  quiet.cancel();  // after the end: nothing more
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(VirtualTime, TheMonotonicReadingIgnoresChangesOfTheWallClock) {
  const std::int64_t wall = clock_.nowMs();
  const std::int64_t start = clock_.monotonicMs();
  bool fired = false;
  QObject context;
  clock_.singleShot(500ms, &context, [&] { fired = true; });
  clock_.setWallClock(wall - 3'600'000);  // the user sets the clock back an hour
  EXPECT_EQ(clock_.monotonicMs(), start);
  clock_.advance(500ms);
  EXPECT_TRUE(fired);  // the timer ran on the monotonic reading
  EXPECT_EQ(clock_.monotonicMs(), start + 500);
  EXPECT_EQ(clock_.nowMs(), wall - 3'600'000 + 500);
}

TEST(AppClock, BothClocksFireATimerWithoutAContextAndDropOneWhoseContextWent) {
  VirtualClock virtualClock;
  for (AppClock* clock : {&AppClock::instance(), static_cast<AppClock*>(&virtualClock)}) {
    int withoutContext = 0, goneContext = 0;
    auto context = std::make_unique<QObject>();
    clock->singleShot(0ms, nullptr, [&] { ++withoutContext; });
    clock->singleShot(0ms, context.get(), [&] { ++goneContext; });
    context.reset();
    if (clock == &virtualClock) {
      virtualClock.advance(0ms);
    } else {
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(withoutContext, 1) << (clock == &virtualClock ? "virtual" : "system");
    EXPECT_EQ(goneContext, 0) << (clock == &virtualClock ? "virtual" : "system");
  }
  const std::int64_t a = AppClock::instance().monotonicMs();
  // Equal readings are fine: both calls may fall within one millisecond.
  EXPECT_GE(AppClock::instance().monotonicMs(), a);
}

}  // namespace
}  // namespace kalo::app
