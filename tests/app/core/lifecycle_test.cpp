/*
 * Checks the order in which the app stops its tunnel and leaves, using a tunnel that logs its
 * calls and finishes stopping only when told to. The exit callback writes to the same log, so one
 * list shows the order of both.
 */
#include "app/core/lifecycle.h"

#include "tests/app/support/recording_tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalo::app {
namespace {

using testing::RecordingTunnel;

TEST(Lifecycle, AnExitRequestWaitsForTheTunnelToStop) {
  std::vector<std::string> log;
  RecordingTunnel tunnel(log);
  bool exited = false;
  AppLifecycle lifecycle(tunnel, [&] {
    log.push_back("exit");
    exited = true;
  });
  lifecycle.exitRequested();
  EXPECT_FALSE(exited);
  // Completing the stop runs the exit callback within this call, with no event loop needed.
  tunnel.stopped.finish();
  EXPECT_TRUE(exited);
  lifecycle.detached();  // the event loop's end: the tunnel is stopped already
  EXPECT_EQ(log, (std::vector<std::string>{"tunnel stop", "tunnel stopped", "exit"}));

  log.clear();
  lifecycle.resumed();
  EXPECT_EQ(log, std::vector<std::string>{"tunnel resume"});
}

TEST(Lifecycle, ASecondExitRequestWhileTheTunnelStopsEndsAtOnceAndStopsItOnce) {
  std::vector<std::string> log;
  RecordingTunnel tunnel(log);
  AppLifecycle lifecycle(tunnel, [&] { log.push_back("exit"); });
  lifecycle.exitRequested();
  EXPECT_EQ(log, std::vector<std::string>{"tunnel stop"});
  lifecycle.exitRequested();  // SIGINT again, or the window's close
  EXPECT_EQ(log, (std::vector<std::string>{"tunnel stop", "exit"}));
  lifecycle.detached();  // the event loop ends
  // After the detach a further request adds nothing: no second stop and no second exit, even when
  // the stop completes afterwards.
  lifecycle.exitRequested();
  tunnel.stopped.finish();
  EXPECT_EQ(log, (std::vector<std::string>{"tunnel stop", "exit", "tunnel stopped"}));
}

TEST(Lifecycle, ADetachWithoutAnExitRequestStopsTheTunnel) {
  std::vector<std::string> log;
  RecordingTunnel tunnel(log);
  AppLifecycle lifecycle(tunnel, [&] { log.push_back("exit"); });
  lifecycle.detached();
  // The repeated detach must not stop the tunnel twice, and without an exit request the exit
  // callback stays uncalled.
  lifecycle.detached();
  tunnel.stopped.finish();
  EXPECT_EQ(log, (std::vector<std::string>{"tunnel stop", "tunnel stopped"}));
}

}  // namespace
}  // namespace kalo::app
