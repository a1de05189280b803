/*
 * Checks that copies of a CancelToken share one cancelled state, and that a callback and a
 * coroutine's wait both react to the first cancel, or right away when it has already happened.
 */
#include "app/core/async/cancel_token.h"

#include <QCoroTask>
#include <QObject>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

TEST(CancelToken, WakesEveryWaiterOnceAndLateComersAtOnce) {
  CancelToken token;
  CancelToken copy = token;
  QObject context;
  int woken = 0;
  token.whenCancelled(&context, [&] { ++woken; });
  copy.cancel();
  // A repeated cancel must not run the callback again, so the count stays at 1.
  copy.cancel();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(token.isCancelled());
  token.whenCancelled(&context, [&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(CancelToken, AWaitEndsOnCancelAndAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  bool woken = false;
  auto waiting = [&]() -> QCoro::Task<> {
    co_await CancelToken(token).wait();  // the copy it was asked on is gone at once
    woken = true;
  };
  waiting();
  EXPECT_FALSE(woken);
  token.cancel();
  EXPECT_TRUE(woken);
  bool late = false;
  auto lateWait = [&]() -> QCoro::Task<> {
    co_await token.wait();
    late = true;
  };
  lateWait();
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace kalo::app
