#include "host/route_wake.h"

#include "app/core/channel/method_codec.h"
#include "app/core/time/app_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalo::host {
namespace {

using namespace std::chrono_literals;

TEST(RouteWake, TheWakeIsTheMethodCallOfFifteenBytes) {
  const QByteArray expected(
      "\x07\x0C"
      "routeChanged\x00",
      15);
  EXPECT_EQ(routeChangedMessage(), expected);
  const std::optional<app::MethodCall> call = app::decodeMethodCall(expected);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "routeChanged");
  EXPECT_TRUE(call->arguments.isNull());
}

TEST(RouteWake, ABurstOfChangesGivesOneWakeAfterTheQuietPeriod) {
  app::VirtualClock clock;
  bool engine = true;
  std::vector<std::int64_t> sent;
  RouteWake wake(
      clock, [&engine] { return engine; },
      [&](const QByteArray& message) {
        EXPECT_EQ(message, routeChangedMessage());
        sent.push_back(clock.monotonicMs());
      });
  const std::int64_t start = clock.monotonicMs();
  for (int i = 0; i < 3; ++i) {
    wake.changed();
    clock.advance(100ms);
  }
  // The third change came at 200 ms: its quiet period ends at 600 ms.
  clock.advance(299ms);
  EXPECT_TRUE(sent.empty());
  clock.advance(1ms);
  EXPECT_EQ(sent, std::vector<std::int64_t>{start + 600});
  clock.advance(5s);
  EXPECT_EQ(sent.size(), 1u);

  // Once the engine has gone, a pending wake sends nothing.
  wake.changed();
  engine = false;
  clock.advance(1s);
  EXPECT_EQ(sent.size(), 1u);

  // Nor after the watch has stopped.
  engine = true;
  wake.changed();
  wake.stop();
  clock.advance(1s);
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace kalo::host
